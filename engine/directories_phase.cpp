// SPDX-License-Identifier: GPL-2.0-or-later
// Step 4: the directories packed at the start of the volume, below FreeSpaceTop.
#include <algorithm>
#include <vector>

#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/move.h"
#include "engine/phase_steps.h"
#include "engine/phases.h"

namespace {

// The directories of the tree in its key order, so that a fill step reads them alone instead of
// walking every item of the volume. Only the moved directory changes its place in the tree during
// the step, and it is put back where the tree now has it.
class DirectoryOrder {
 public:
  explicit DirectoryOrder(DefragState* state) {
    for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
      if (item->IsDirectory) order_.push_back(item);
    }
  }

  const std::vector<ItemRecord*>& InKeyOrder() const { return order_; }

  // The clusters of the directories that begin at lcn or above it.
  uint64_t ClustersFrom(uint64_t lcn) const {
    uint64_t clusters = 0;
    for (auto at = order_.rbegin(); at != order_.rend() && (*at)->TreeKey >= lcn; ++at)
      clusters += (*at)->SizeInClusters;
    return clusters;
  }

  // After a move of the directory: after the nearest directory before it in the tree.
  void Replace(ItemRecord* moved) {
    order_.erase(std::find(order_.begin(), order_.end(), moved));
    ItemRecord* before = PrevItem(moved);
    while (before && !before->IsDirectory) before = PrevItem(before);
    auto place = before ? std::find(order_.begin(), order_.end(), before) + 1 : order_.begin();
    order_.insert(place, moved);
  }

 private:
  std::vector<ItemRecord*> order_;
};

}  // namespace

void DirectoriesPhase(DefragState* state) {
  state->StepWorkTotal = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    if (item->IsDirectory) state->StepWorkTotal += item->SizeInClusters;
  }
  if (state->StepWorkTotal == 0) return;

  DirectoryOrder directories(state);
  uint64_t position = 0;
  uint64_t smallest = 0;  // of the movable directories met by the last scan
  int failures = 0;
  for (;;) {
    uint64_t gapEnd = 0;
    if (!NextGap(state, &position, &gapEnd) || position >= state->FreeSpaceTop) return;
    state->StepWorkTotal = state->StepWorkDone + directories.ClustersFrom(position);

    // Fill step.
    bool refind = false;
    while (position < gapEnd && !refind) {
      if (failures >= FailuresPerPosition || StopRequested()) break;
      const uint64_t room = gapEnd - position;
      if (smallest != 0 && room < smallest) break;

      uint64_t total = 0;
      ItemRecord* best = nullptr;
      smallest = 0;
      const std::vector<ItemRecord*>& order = directories.InKeyOrder();
      for (auto at = order.rbegin(); at != order.rend(); ++at) {
        ItemRecord* item = *at;
        if (item->TreeKey < position) break;
        if (item->Unmovable || item->SizeInClusters == 0) continue;
        total += item->SizeInClusters;
        if (smallest == 0 || item->SizeInClusters < smallest) smallest = item->SizeInClusters;
        if (item->SizeInClusters <= room && (!best || item->SizeInClusters > best->SizeInClusters)) best = item;
      }
      if (total == 0) return;
      if (!best) break;

      const uint64_t size = best->SizeInClusters;
      const int moved = MoveWholeItem(state, best, position);
      directories.Replace(best);
      if (moved == 1) {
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
