// SPDX-License-Identifier: GPL-2.0-or-later
// The gap-fitting search as a plain exhaustive walk over the tree, every pass from the top, with no
// deadline: what the engine's search must choose wherever it completes within its limits.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/item_tree.h"

namespace reference {

struct FitOutcome {
  ItemRecord* Item = nullptr;
  bool OutOfDepth = false;
};

inline ItemRecord* FitLevel(DefragState* state, uint64_t gapBegin, uint64_t gapEnd, int perfectFit,
                            const ItemRecord* smallerThan, int depth, bool* outOfDepth) {
  const uint64_t gapSize = gapEnd - gapBegin;
  for (;;) {
    uint64_t total = 0;
    ItemRecord* best = nullptr;
    for (ItemRecord* item = MaxItem(state->ItemsByLcn); item; item = PrevItem(item)) {
      const uint64_t first = FirstLcn(item);
      if (first == 0) continue;
      if (first < gapEnd) break;
      total += item->SizeInClusters;
      if (item->Unmovable) continue;
      if (smallerThan && item->SizeInClusters >= smallerThan->SizeInClusters) continue;
      if (item->SizeInClusters == gapSize) return item;
      if (item->SizeInClusters > gapSize) continue;
      if (!best || item->SizeInClusters > best->SizeInClusters) best = item;
    }
    if (!best) return nullptr;
    if (!perfectFit || total < gapSize) return best;
    if (depth >= 100) {
      *outOfDepth = true;
      return nullptr;
    }
    if (FitLevel(state, gapBegin + best->SizeInClusters, gapEnd, perfectFit, best, depth + 1, outOfDepth)) return best;
    smallerThan = best;
  }
}

inline FitOutcome Fit(DefragState* state, uint64_t gapBegin, uint64_t gapEnd, int perfectFit) {
  FitOutcome outcome;
  outcome.Item = FitLevel(state, gapBegin, gapEnd, perfectFit, nullptr, 0, &outcome.OutOfDepth);
  return outcome;
}

}  // namespace reference
