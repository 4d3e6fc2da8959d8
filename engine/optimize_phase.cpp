// SPDX-License-Identifier: GPL-2.0-or-later
// Step 6: closes the gaps above FreeSpaceTop, one after another, with items from behind them; full
// optimization also moves the item behind a gap away to make the gap larger.
#include "engine/disk_map.h"
#include "engine/extent_runs.h"
#include "engine/fitting.h"
#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/move.h"
#include "engine/phase_steps.h"
#include "engine/phases.h"

namespace {

enum class Enlarged { Grown, NotPossible, MoveFailed, Refind, ReadFailed };

// The item's own clusters that run on without a break from lcn, in volume order (its extents may
// lie in any order there).
uint64_t OwnRunFrom(const ItemRecord* item, uint64_t lcn) {
  uint64_t end = lcn;
  for (bool extended = true; extended;) {
    extended = false;
    for (const RealRun& run : RealRuns(item)) {
      if (run.Lcn <= end && end < run.Lcn + run.Length) {
        end = run.Lcn + run.Length;
        extended = true;
      }
    }
  }
  return end - lcn;
}

// Whether any of the item's clusters lie in [begin, end).
bool LiesIn(const ItemRecord* item, uint64_t begin, uint64_t end) {
  for (const RealRun& run : RealRuns(item)) {
    if (run.Lcn < end && begin < run.Lcn + run.Length) return true;
  }
  return false;
}

// Moves the item that lies right behind the gap further up so that the gap takes its place.
Enlarged EnlargeGap(DefragState* state, uint64_t position, uint64_t* gapEnd) {
  const uint64_t room = *gapEnd - position;
  ItemRecord* item = ItemHoldingLcn(state, *gapEnd);
  if (!item) {
    ReportLevel(3, nullptr, "Don't know which file is at the end of the gap: %lld[%lld]", Signed(position),
                Signed(room));
    return Enlarged::NotPossible;
  }
  if (item->Unmovable) {
    ReportLevel(3, item, "Cannot enlarge gap at %lld[%lld] because of unmovable data.", Signed(position), Signed(room));
    return Enlarged::NotPossible;
  }
  const uint64_t first = FirstLcn(item);
  const uint64_t size = item->SizeInClusters;
  // A fragmented item may begin below the gap; searching from its first cluster could then hand
  // back the very gap that is to grow.
  const uint64_t from = first > *gapEnd ? first : *gapEnd;
  uint64_t target = 0;
  const GapSearch found = FindGap(state, from, size, 1, &target, nullptr);
  if (found == GapSearch::ReadFailed) return Enlarged::ReadFailed;
  if (found == GapSearch::NoGap) {
    ReportNoGap(3, item);
    return Enlarged::NotPossible;
  }
  ReportLevel(3, nullptr, "Enlarging gap %lld[%lld] by moving %lld[%lld]", Signed(position), Signed(room),
              Signed(first), Signed(size));
  // What the move frees right behind the gap: the whole item when it lay there in one run, only
  // that run of it when it lies in pieces elsewhere too.
  const uint64_t freed = OwnRunFrom(item, *gapEnd);
  if (MoveWholeItem(state, item, target) != 1) return Enlarged::MoveFailed;
  // The file system chose another place, inside the gap or the room it was to make: the gap is no
  // longer what it was and is found afresh.
  if (LiesIn(item, position, *gapEnd + freed)) return Enlarged::Refind;
  *gapEnd += freed;
  return Enlarged::Grown;
}

void CloseGaps(DefragState* state, EngineAction action) {
  state->StepWorkTotal = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    state->StepWorkTotal += item->SizeInClusters;
  }
  if (!state->ItemsByLcn) return;

  uint64_t position = state->FreeSpaceTop;
  int failures = 0;
  for (;;) {
    uint64_t gapEnd = 0;
    if (!NextGap(state, &position, &gapEnd)) return;
    int perfectFit = 1;
    CountWorkFrom(state, position + 1);

    // Fill step.
    bool refind = false;
    while (position < gapEnd) {
      if (failures >= FailuresPerPosition || StopRequested()) break;
      ItemRecord* item = FindFittingItem(state, position, gapEnd, perfectFit, nullptr, 0, 0);
      if (item) {
        const uint64_t size = item->SizeInClusters;
        if (MoveWholeItem(state, item, position) == 1) {
          position += size;
          failures = 0;
          continue;
        }
        failures++;
        refind = true;
        break;
      }
      if (perfectFit == 0) break;
      perfectFit = 0;
      if (action == EngineAction::FullOptimize) {
        Enlarged result = EnlargeGap(state, position, &gapEnd);
        if (result == Enlarged::ReadFailed) return;  // reported by the search
        if (result == Enlarged::Grown) {
          perfectFit = 1;
        } else if (result == Enlarged::MoveFailed || result == Enlarged::Refind) {
          refind = true;
          break;
        }
      }
    }
    if (refind) continue;
    SkipRestOfGap(2, &position, gapEnd, &failures);
  }
}

}  // namespace

void OptimizePhase(DefragState* state, EngineAction action) {
  TakeFittingLimitCounts();
  CloseGaps(state, action);
  // A search that meets a limit may miss an exact filling that exists.
  const FittingLimitCounts limits = TakeFittingLimitCounts();
  if (limits.OutOfTime + limits.OutOfDepth == 0) return;
  ReportLevel(2, nullptr, "Gap-fitting searches cut short: %lld out of time, %lld out of depth",
              Signed(limits.OutOfTime), Signed(limits.OutOfDepth));
}
