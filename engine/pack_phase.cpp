// SPDX-License-Identifier: GPL-2.0-or-later
// The packing step after full optimization: whole items are moved so that the free space ends in
// one run after the data.
//
// The packed end is where the data at or above FreeSpaceTop would end without a gap: the free
// clusters below it are as many as the used ones beyond it. The gaps below it are closed in
// ascending order: with items from beyond the packed end (an exact filling first, else the
// largest that fits); when none fits, the item right behind the gap slides down into it if it
// fits there, and is otherwise lifted to beyond the packed end, which merges its place with the
// gap, and comes down again later like the others. An item that has come down or slid lies below
// the gap in hand and is never met again, and one beyond the packed end is never lifted, so every
// item moves at most twice; every move takes a whole item into one free run, so nothing is split.
#include <algorithm>

#include "engine/fitting.h"
#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/move.h"
#include "engine/phases.h"
#include "engine/volume_bitmap.h"

namespace {

// The clusters of the item's real extents at or after lcn.
uint64_t ClustersFrom(const ItemRecord* item, uint64_t lcn) {
  uint64_t count = 0;
  uint64_t vcn = 0;
  for (const Extent* extent = item->Extents; extent; extent = extent->Next) {
    const uint64_t length = extent->NextVcn - vcn;
    vcn = extent->NextVcn;
    if (extent->Lcn == VirtualLcn) continue;
    if (extent->Lcn >= lcn) {
      count += length;
    } else if (extent->Lcn + length > lcn) {
      count += extent->Lcn + length - lcn;
    }
  }
  return count;
}

constexpr int FailuresPerGap = 5;

bool Excluded(const DefragState* state, uint64_t lcn) {
  for (const ExcludeZone& zone : state->Excludes) {
    if (zone.Start <= lcn && lcn < zone.End) return true;
  }
  return false;
}

// Whether lcn is free; if so, *end is the first cluster in use after it. The gap search passes
// over a free run that begins below where it starts, as the one that holds FreeSpaceTop may.
bool FreeRunAt(DefragState* state, uint64_t lcn, uint64_t* end) {
  BitmapAnswer<4096> answer;
  VolumeBitmapWalk walk(state->VolumeDeviceHandle, lcn, &answer);
  BitmapChunk chunk{};
  uint64_t at = lcn;
  while (walk.Next(&chunk) == BitmapStep::Chunk) {
    for (at = std::max(at, chunk.Base); at < chunk.End; at++) {
      const uint64_t bit = at - chunk.Base;
      if (((chunk.Bits[bit / 8] >> (bit % 8)) & 1) != 0 || Excluded(state, at)) {
        *end = at;
        return at > lcn;
      }
    }
  }
  *end = at;
  return at > lcn && at >= state->TotalClusters;
}

enum class Made { Moved, NotPossible, Failed };

class Packer {
 public:
  explicit Packer(DefragState* state) : state_(state) {}

  void Run() {
    // Every cluster of every item at or above FreeSpaceTop, also of items that begin below it.
    uint64_t data = 0;
    for (ItemRecord* item = MinItem(state_->ItemsByLcn); item; item = NextItem(item)) {
      data += ClustersFrom(item, state_->FreeSpaceTop);
    }
    packedEnd_ = state_->FreeSpaceTop + data;
    uint64_t beyond = 0;
    for (ItemRecord* item = MinItem(state_->ItemsByLcn); item; item = NextItem(item)) {
      beyond += ClustersFrom(item, packedEnd_);
    }
    ReportLevel(2, nullptr, "Packing up to %lld: %lld used clusters lie beyond it", Signed(packedEnd_), Signed(beyond));
    state_->StepWorkTotal = 2 * beyond;

    uint64_t position = state_->FreeSpaceTop;
    int failures = 0;
    while (!StopRequested()) {
      uint64_t gapStart = 0;
      uint64_t gapEnd = 0;
      if (FreeRunAt(state_, position, &gapEnd)) {
        gapStart = position;
      } else if (!SearchGap(state_, position, 0, 1, &gapStart, &gapEnd)) {
        break;
      }
      if (gapStart >= packedEnd_) break;
      position = gapStart;
      Made made = failures >= FailuresPerGap ? Made::NotPossible : Fill(position, gapEnd);
      if (made == Made::NotPossible) made = MakeRoom(position, gapEnd);
      if (made == Made::Moved) {
        failures = 0;
      } else if (made == Made::Failed) {
        failures++;
      } else {
        ReportLevel(2, nullptr, "Skipping gap, cannot fill: %lld[%lld]", Signed(position), Signed(gapEnd - position));
        position = gapEnd;
        failures = 0;
      }
      // The gap is found afresh as the move left it.
    }
    ReportLevel(2, nullptr, "Packing moved %lld clusters", Signed(moved_));
  }

 private:
  // From beyond the packed end: an exact filling first, else the largest that fits.
  Made Fill(uint64_t position, uint64_t gapEnd) {
    ItemRecord* item = FindFittingItemFrom(state_, position, gapEnd, packedEnd_, 1);
    if (!item) item = FindFittingItemFrom(state_, position, gapEnd, packedEnd_, 0);
    if (!item) return Made::NotPossible;
    return Move(item, position) ? Made::Moved : Made::Failed;
  }

  // The item right behind the gap slides into it, or is lifted beyond the packed end.
  Made MakeRoom(uint64_t position, uint64_t gapEnd) {
    ItemRecord* item = ItemHoldingLcn(state_, gapEnd);
    if (!item || item->Unmovable || FirstLcn(item) >= packedEnd_) return Made::NotPossible;
    const uint64_t size = item->SizeInClusters;
    if (size <= gapEnd - position) return Move(item, position) ? Made::Moved : Made::Failed;
    uint64_t target = 0;
    if (!SearchGap(state_, std::max(packedEnd_, gapEnd), size, 1, &target, nullptr)) {
      ReportLevel(3, item, "Cannot move file away because no gap is big enough: %lld[%lld]", Signed(FirstLcn(item)),
                  Signed(size));
      return Made::NotPossible;
    }
    ReportLevel(3, nullptr, "Enlarging gap %lld[%lld] by moving %lld[%lld]", Signed(position),
                Signed(gapEnd - position), Signed(FirstLcn(item)), Signed(size));
    return Move(item, target) ? Made::Moved : Made::Failed;
  }

  bool Move(ItemRecord* item, uint64_t target) {
    const uint64_t size = item->SizeInClusters;
    if (MoveWholeItem(state_, item, target) != 1) return false;
    moved_ += size;
    return true;
  }

  DefragState* state_;
  uint64_t packedEnd_ = 0;
  uint64_t moved_ = 0;
};

}  // namespace

void PackPhase(DefragState* state) {
  if (!state->ItemsByLcn) return;
  Packer packer(state);
  packer.Run();
}
