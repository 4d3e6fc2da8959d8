// SPDX-License-Identifier: GPL-2.0-or-later
// The packing step after full optimization: whole items are moved so that the free space ends in
// one run after the data.
//
// The packed end is where the data would end without a gap: the free clusters below it are as
// many as the used ones beyond it. The gaps below it are closed in ascending order from the start
// of the volume. What goes into a gap, in this order of preference:
// - in the area kept for directories, a directory of the gap's size from behind it;
// - items from beyond the packed end (an exact filling first, else the largest that fits): these
//   have to come down anyway, so each of their clusters moves once;
// - an exact filling from anywhere behind the gap, the items highest on the volume first, so that
//   the hole it leaves lies as high as it can and is closed later by what lies beyond it;
// else the gap is left. The largest item from behind that fits would only move the rest of the gap
// up, with a new hole where it was; lifting the item behind the gap out of the way and bringing it
// down again carries the gap up through every item above it, each moved twice for a few clusters.
// On the volumes measured both cost many times the clusters beyond the packed end and closed few
// gaps, so neither is done.
// Every move takes a whole item down into one free run below the gap in hand, where it is never
// met again: no item moves more than once and nothing is split.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "engine/fitting.h"
#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/move.h"
#include "engine/phases.h"
#include "engine/volume_bitmap.h"

namespace {

constexpr int FailuresPerGap = 5;

bool Excluded(const DefragState* state, uint64_t lcn) {
  for (const ExcludeZone& zone : state->Excludes) {
    if (zone.Start <= lcn && lcn < zone.End) return true;
  }
  return false;
}

// Whether lcn is free; if so, *end is the first cluster in use after it. The gap search passes
// over a free run that begins below where it starts.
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

// The clusters in use from lcn to the end of the volume, outside the excluded zones.
uint64_t UsedFrom(DefragState* state, uint64_t lcn) {
  BitmapAnswer<32768> answer;
  VolumeBitmapWalk walk(state->VolumeDeviceHandle, lcn, &answer);
  BitmapChunk chunk{};
  uint64_t used = 0;
  while (walk.Next(&chunk) == BitmapStep::Chunk) {
    for (uint64_t at = std::max(lcn, chunk.From); at < chunk.End; at++) {
      const uint64_t bit = at - chunk.Base;
      if (((chunk.Bits[bit / 8] >> (bit % 8)) & 1) != 0 && !Excluded(state, at)) used++;
    }
  }
  return used;
}

// The movable items of each size, highest on the volume first, as they lay when packing began.
// Packing moves items only down, into the gap in hand, and its gaps only go up, so an item that
// lies below the gap in hand, moved or not, is never a candidate again and is dropped for good.
class ItemsBySize {
 public:
  void Add(ItemRecord* item) { bySize_[item->SizeInClusters].Items.push_back(item); }

  // The highest item of that size that begins at or after lcn.
  ItemRecord* Highest(uint64_t size, uint64_t lcn) {
    auto found = bySize_.find(size);
    if (found == bySize_.end()) return nullptr;
    Bucket& bucket = found->second;
    while (bucket.Front < bucket.Items.size()) {
      ItemRecord* item = bucket.Items[bucket.Front];
      const uint64_t first = FirstLcn(item);
      if (!item->Unmovable && first != 0 && first >= lcn) return item;
      bucket.Front++;
    }
    return nullptr;
  }

 private:
  struct Bucket {
    std::vector<ItemRecord*> Items;
    size_t Front = 0;
  };
  std::unordered_map<uint64_t, Bucket> bySize_;
};

enum class Made { Moved, NotPossible, Failed };

class Packer {
 public:
  explicit Packer(DefragState* state) : state_(state) {}

  void Run() {
    // The data packed from the start of the volume, pushed past the zones it reaches as
    // FreeSpaceTop is.
    packedEnd_ = UsedFrom(state_, 0);
    for (const ExcludeZone& zone : state_->Excludes) {
      if (packedEnd_ >= zone.Start) packedEnd_ += zone.End - zone.Start;
    }
    const uint64_t beyond = UsedFrom(state_, packedEnd_);
    for (ItemRecord* item = MaxItem(state_->ItemsByLcn); item; item = PrevItem(item)) {
      if (item->Unmovable || item->SizeInClusters == 0 || FirstLcn(item) == 0) continue;
      items_.Add(item);
      if (item->IsDirectory) directories_.Add(item);
    }
    ReportLevel(2, nullptr, "Packing up to %lld: %lld used clusters lie beyond it", Signed(packedEnd_), Signed(beyond));
    state_->StepWorkTotal = 2 * beyond;

    uint64_t position = 0;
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
      const Made made = failures >= FailuresPerGap ? Made::NotPossible : Fill(position, gapEnd);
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
  Made Fill(uint64_t position, uint64_t gapEnd) {
    const uint64_t size = gapEnd - position;
    ItemRecord* item = nullptr;
    if (position < state_->FreeSpaceTop) item = directories_.Highest(size, gapEnd);
    if (!item) item = FindFittingItemFrom(state_, position, gapEnd, packedEnd_, 1);
    if (!item) item = FindFittingItemFrom(state_, position, gapEnd, packedEnd_, 0);
    // The search's own first answer, without its walk over every item behind the gap.
    if (!item) item = items_.Highest(size, gapEnd);
    if (!item) item = FindFittingItemFrom(state_, position, gapEnd, gapEnd, 1);
    if (!item) return Made::NotPossible;
    const uint64_t moving = item->SizeInClusters;
    if (MoveWholeItem(state_, item, position) != 1) return Made::Failed;
    moved_ += moving;
    return Made::Moved;
  }

  DefragState* state_;
  ItemsBySize items_;
  ItemsBySize directories_;
  uint64_t packedEnd_ = 0;
  uint64_t moved_ = 0;
};

}  // namespace

void PackPhase(DefragState* state) {
  if (!state->ItemsByLcn) return;
  Packer packer(state);
  packer.Run();
}
