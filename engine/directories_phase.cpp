// SPDX-License-Identifier: GPL-2.0-or-later
// Step 4: the directories packed at the start of the volume, below FreeSpaceTop.
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/move.h"
#include "engine/phase_steps.h"
#include "engine/phases.h"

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
    uint64_t gapEnd = 0;
    if (!NextGap(state, &position, &gapEnd) || position >= state->FreeSpaceTop) return;
    CountWorkFrom(state, position, [](const ItemRecord* item) { return item->IsDirectory; });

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
    SkipRestOfGap(3, &position, gapEnd, &failures);
  }
}
