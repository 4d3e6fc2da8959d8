// SPDX-License-Identifier: GPL-2.0-or-later
// Choosing the item that goes to the beginning of a gap.
#pragma once

#include <cstdint>

#include "engine/engine.h"

ItemRecord* FindFittingItem(DefragState* state, uint64_t gapBegin, uint64_t gapEnd, int perfectFit,
                            ItemRecord* smallerThan, int64_t deadline, int depth);

// The same search for a gap [gapBegin, gapEnd) among the items whose first LCN is at or after
// candidatesFrom (at least gapEnd) only.
ItemRecord* FindFittingItemFrom(DefragState* state, uint64_t gapBegin, uint64_t gapEnd, uint64_t candidatesFrom,
                                int perfectFit);

// Searches that met a limit somewhere in their tree since the last call, by limit.
struct FittingLimitCounts {
  uint64_t OutOfTime = 0;
  uint64_t OutOfDepth = 0;
};
FittingLimitCounts TakeFittingLimitCounts();
