// Steps 2 to 4: old files out of the area kept for directories, items out of the MFT zones, and
// the directories packed at the start of the volume.
#include "engine/disk_map.h"
#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/move.h"
#include "engine/phases.h"

namespace {

constexpr uint64_t TicksPerDay = 864000000000ULL;  // 100 ns units
constexpr int FailuresPerPosition = 5;

long long Signed(uint64_t value) { return static_cast<long long>(value); }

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

bool InZone(const DefragState* state, const ItemRecord* item) {
  const uint64_t first = FirstLcn(item);
  for (const ExcludeZone& zone : state->Excludes) {
    if (zone.Start <= first && first < zone.End) return true;
  }
  return false;
}

void ReportNoGap(ItemRecord* item) {
  ReportLevel(2, item, "Cannot move file away because no gap is big enough: %lld[%lld]", Signed(FirstLcn(item)),
              Signed(item->SizeInClusters));
}

}  // namespace

void FreeSpacePhase(DefragState* state) {
  FILETIME nowTime{};
  GetSystemTimeAsFileTime(&nowTime);
  const uint64_t now = Ticks(nowTime);

  state->StepWorkTotal = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    if (FirstLcn(item) >= state->FreeSpaceTop) break;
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
    if (FirstLcn(item) >= state->FreeSpaceTop) break;
    if (!FreeSpaceCandidate(item, now)) continue;

    const uint64_t size = item->SizeInClusters;
    if (size > gapEnd - gapBegin) {
      if (!SearchGap(state, state->FreeSpaceTop, size, 1, &gapBegin, &gapEnd)) {
        ReportNoGap(item);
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

void MftZonePhase(DefragState* state) {
  state->StepWorkTotal = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    if (!item->Unmovable && InZone(state, item)) state->StepWorkTotal += item->SizeInClusters;
  }
  if (state->StepWorkTotal == 0) return;

  ItemRecord* next = nullptr;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = next) {
    next = NextItem(item);
    if (StopRequested()) return;
    if (item->Unmovable || !InZone(state, item)) continue;

    uint64_t gapBegin = 0;
    if (!SearchGap(state, state->FreeSpaceTop, item->SizeInClusters, 1, &gapBegin, nullptr)) {
      ReportNoGap(item);
      continue;
    }
    if (item->SizeInClusters == 0) continue;
    MoveWholeItem(state, item, gapBegin);
  }
}

void DirectoriesPhase(DefragState* state) {
  state->StepWorkTotal = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    if (item->IsDirectory) state->StepWorkTotal += item->SizeInClusters;
  }
  if (state->StepWorkTotal == 0) return;

  uint64_t position = 0;
  uint64_t smallest = 0;  // of the movable directories met by the last scan
  int failures = 0;
  for (;;) {
    // Gap step.
    if (StopRequested()) return;
    uint64_t gapStart = 0;
    uint64_t gapEnd = 0;
    if (!SearchGap(state, position, 0, 1, &gapStart, &gapEnd)) return;
    if (gapStart >= state->FreeSpaceTop) return;
    position = gapStart;

    uint64_t behind = 0;
    for (ItemRecord* item = MaxItem(state->ItemsByLcn); item; item = PrevItem(item)) {
      if (FirstLcn(item) < position) break;
      if (item->IsDirectory) behind += item->SizeInClusters;
    }
    state->StepWorkTotal = state->StepWorkDone + behind;

    // Fill step.
    bool refind = false;
    while (position < gapEnd && !refind) {
      if (failures >= FailuresPerPosition || StopRequested()) break;
      const uint64_t room = gapEnd - position;
      if (smallest != 0 && room < smallest) break;

      uint64_t total = 0;
      ItemRecord* best = nullptr;
      smallest = 0;
      for (ItemRecord* item = MaxItem(state->ItemsByLcn); item; item = PrevItem(item)) {
        if (FirstLcn(item) < position) break;
        if (!item->IsDirectory || item->Unmovable || item->SizeInClusters == 0) continue;
        total += item->SizeInClusters;
        if (smallest == 0 || item->SizeInClusters < smallest) smallest = item->SizeInClusters;
        if (item->SizeInClusters <= room && (!best || item->SizeInClusters > best->SizeInClusters)) best = item;
      }
      if (total == 0) return;
      if (!best) break;

      const uint64_t size = best->SizeInClusters;
      if (MoveWholeItem(state, best, position) == 1) {
        position += size;
        failures = 0;
      } else {
        failures++;
        refind = true;  // the gap is found again as the failed move has left it
      }
    }
    if (refind) continue;

    // Skip step.
    if (position < gapEnd) {
      ReportLevel(3, nullptr, "Skipping gap, cannot fill: %lld[%lld]", Signed(position), Signed(gapEnd - position));
      position = gapEnd;
      failures = 0;
    }
  }
}
