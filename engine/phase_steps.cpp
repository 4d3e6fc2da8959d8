// SPDX-License-Identifier: GPL-2.0-or-later
// The steps and the message that the rearranging phases share.
#include "engine/phase_steps.h"

#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/messages.h"

// Takes a phase through the gaps of the volume: each search starts at the current position, and a
// remainder that cannot be filled is stepped over so that the next one starts behind it.
bool NextGap(DefragState* state, uint64_t* position, uint64_t* gapEnd) {
  if (StopRequested()) return false;
  uint64_t gapStart = 0;
  if (!SearchGap(state, *position, 0, 1, &gapStart, gapEnd)) return false;
  *position = gapStart;
  return true;
}

void ReportNoGap(int32_t level, ItemRecord* item) {
  ReportLevel(level, item, "Cannot move file away because no gap is big enough: %lld[%lld]", Signed(FirstLcn(item)),
              Signed(item->SizeInClusters));
}

void SkipRestOfGap(int32_t level, uint64_t* position, uint64_t gapEnd, int* failures) {
  // A gap filled to its last cluster leaves nothing to skip, so no message appears.
  if (*position >= gapEnd) return;
  ReportLevel(level, nullptr, "Skipping gap, cannot fill: %lld[%lld]", Signed(*position), Signed(gapEnd - *position));
  *position = gapEnd;
  *failures = 0;
}
