// SPDX-License-Identifier: GPL-2.0-or-later
// Step 2: files not written for a day are moved out of the area below FreeSpaceTop, which the
// directories are to take.
#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/move.h"
#include "engine/phase_steps.h"
#include "engine/phases.h"

namespace {

constexpr uint64_t TicksPerDay = 864000000000ULL;  // 100 ns units

uint64_t Ticks(const FILETIME& time) { return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

// Not written for a day; an item whose attributes cannot be read is never old enough. The day is
// taken off now rather than added to the write time, so a write time near the top of the range
// cannot wrap round and pass for an old one.
bool OldEnough(const ItemRecord* item, uint64_t now) {
  if (!item->Path || now < TicksPerDay) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(item->Path, GetFileExInfoStandard, &data)) return false;
  return Ticks(data.ftLastWriteTime) <= now - TicksPerDay;
}

bool FreeSpaceCandidate(const ItemRecord* item, uint64_t now) {
  return !item->IsDirectory && !item->Unmovable && OldEnough(item, now);
}

}  // namespace

void FreeSpacePhase(DefragState* state) {
  FILETIME nowTime{};
  GetSystemTimeAsFileTime(&nowTime);
  const uint64_t now = Ticks(nowTime);

  state->StepWorkTotal = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    if (item->TreeKey >= state->FreeSpaceTop) break;
    if (FreeSpaceCandidate(item, now)) state->StepWorkTotal += item->SizeInClusters;
  }
  if (state->StepWorkTotal == 0) return;

  // The current gap; old files are packed one behind the other into it.
  uint64_t gapBegin = 0;
  uint64_t gapEnd = 0;
  ItemRecord* next = nullptr;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = next) {
    next = NextItem(item);  // the move re-keys the item
    if (StopRequested()) return;
    if (item->TreeKey >= state->FreeSpaceTop) break;
    if (!FreeSpaceCandidate(item, now)) continue;

    const uint64_t size = item->SizeInClusters;
    if (size > gapEnd - gapBegin) {
      const GapSearch found = FindGap(state, state->FreeSpaceTop, size, 1, &gapBegin, &gapEnd);
      if (found == GapSearch::ReadFailed) return;  // reported by the search
      if (found == GapSearch::NoGap) {
        ReportNoGap(2, item);
        gapEnd = gapBegin;
        continue;
      }
    }
    if (size == 0) {
      gapEnd = gapBegin;
      continue;
    }
    if (MoveWholeItem(state, item, gapBegin) == 1) {
      gapBegin += size;
    } else {
      gapEnd = gapBegin;
    }
  }
}
