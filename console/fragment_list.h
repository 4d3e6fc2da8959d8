// SPDX-License-Identifier: GPL-2.0-or-later
// --list-fragmented: every fragmented item with its size and number of fragments, printed once
// the analysis of a volume is done.
#pragma once

#include <cstdint>
#include <string>

#include "console/run_listeners.h"

// Runs of consecutive real clusters of the item.
uint64_t FragmentCount(const ItemRecord* item);

// "PATH\n  Fragmented: F fragments, C clusters, B bytes.\n"
std::string FragmentLine(const ItemRecord* item);

class FragmentLister : public RunListener {
 public:
  // Walks the tree as the end report counts it: items under "?:\$*" are left out there and here.
  void OnAnalysis(DefragState* state, ItemRecord* item) override;
};
