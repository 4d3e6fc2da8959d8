// SPDX-License-Identifier: GPL-2.0-or-later
// Step 3: items out of the MFT, the MFT zone and the MFT mirror.
#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/move.h"
#include "engine/phase_steps.h"
#include "engine/phases.h"

namespace {

// Only the item's first cluster decides, against half-open zones: with a zone of 100 to 200, an
// item starting at 100 or 199 is in, while one starting at 200, or at 90 and running into the
// zone, is not.
bool InZone(const DefragState* state, const ItemRecord* item) {
  const uint64_t first = FirstLcn(item);
  for (const ExcludeZone& zone : state->Excludes) {
    if (zone.Start <= first && first < zone.End) return true;
  }
  return false;
}

}  // namespace

void MftZonePhase(DefragState* state) {
  state->StepWorkTotal = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    if (!item->Unmovable && InZone(state, item)) state->StepWorkTotal += item->SizeInClusters;
  }
  if (state->StepWorkTotal == 0) return;

  ItemRecord* next = nullptr;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = next) {
    // Taken before the move: an item whose extents change is reinserted under its new key, so its
    // neighbour read afterwards could skip the records in between.
    next = NextItem(item);
    if (StopRequested()) return;
    if (item->Unmovable || !InZone(state, item)) continue;

    uint64_t gapBegin = 0;
    const GapSearch found = FindGap(state, state->FreeSpaceTop, item->SizeInClusters, 1, &gapBegin, nullptr);
    if (found == GapSearch::ReadFailed) return;  // reported by the search
    if (found == GapSearch::NoGap) {
      ReportNoGap(2, item);
      // A later, smaller item may still fit, so the walk goes on.
      continue;
    }
    if (item->SizeInClusters == 0) continue;
    MoveWholeItem(state, item, gapBegin);
  }
}
