// SPDX-License-Identifier: GPL-2.0-or-later
// The map of the volume as the front end shows it: one item at a time, or the whole volume.
#include "engine/disk_map.h"

#include <cstddef>

#include "engine/extent_runs.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/volume_bitmap.h"

namespace {

constexpr size_t BitmapBytesPerAnswer = 65536;  // 524,288 clusters an answer

MapColor ItemColor(const ItemRecord* item) {
  if (item->Unmovable) return MapFixed;
  return IsFragmented(item) ? MapFragmented : MapContiguous;
}

// Paints the runs of used and free clusters, cutting them at the zone bounds so that a zone's own
// clusters are painted apart from their neighbours.
class RunPainter {
 public:
  explicit RunPainter(DefragState* state) : state_(state) {
    for (int zone = 0; zone < 3; zone++) {
      bounds_[2 * zone] = state->Excludes[zone].Start;
      bounds_[2 * zone + 1] = state->Excludes[zone].End;
    }
  }

  // Clusters [from, end) of an answer whose first bit is cluster base.
  void Walk(const unsigned char* bits, uint64_t base, uint64_t from, uint64_t end) {
    uint64_t lcn = from;
    while (lcn < end) {
      const bool used = Bit(bits, lcn - base);
      if (!started_) {
        started_ = true;
        runStart_ = lcn;
        runUsed_ = used;
      }
      int bound = BoundAt(lcn);
      if (bound >= 0) {
        // A run that ends at a zone's End lies inside the zone. The run that starts at a bound counts
        // as in use whatever its first bit says.
        Paint(lcn, bound % 2 == 1 ? MapFixed : RunColor());
        runUsed_ = true;
      } else if (used != runUsed_) {
        Paint(lcn, RunColor());
        runUsed_ = used;
      }
      lcn = SkipSame(bits, base, lcn + 1, end);
    }
  }

  void Finish(uint64_t end) {
    if (started_) Paint(end, RunColor());
  }

 private:
  static bool Bit(const unsigned char* bits, uint64_t index) { return (bits[index / 8] >> (index % 8)) & 1; }

  // Odd: an End; even: a Start; -1: not a bound. An End wins over a Start at the same cluster.
  int BoundAt(uint64_t lcn) const {
    int found = -1;
    for (int i = 0; i < 6; i++) {
      if (bounds_[i] == lcn && (found < 0 || i % 2 == 1)) found = i;
    }
    return found;
  }

  // The first cluster from lcn on whose state differs from the run's or that is a bound.
  uint64_t SkipSame(const unsigned char* bits, uint64_t base, uint64_t lcn, uint64_t end) const {
    uint64_t stop = end;
    for (uint64_t bound : bounds_) {
      if (bound >= lcn && bound < stop) stop = bound;
    }
    const unsigned char same = runUsed_ ? 0xFF : 0x00;
    while (lcn < stop) {
      const uint64_t index = lcn - base;
      if (index % 8 == 0 && lcn + 8 <= stop && bits[index / 8] == same) {
        lcn += 8;
        continue;
      }
      if (Bit(bits, index) != runUsed_) return lcn;
      lcn++;
    }
    return stop;
  }

  MapColor RunColor() const { return runUsed_ ? MapUsed : MapFree; }

  void Paint(uint64_t end, MapColor color) {
    if (end > runStart_) Hooks().PaintClusters(state_, runStart_, end, color);
    runStart_ = end;
  }

  DefragState* state_;
  uint64_t bounds_[6];
  bool started_ = false;
  uint64_t runStart_ = 0;
  bool runUsed_ = false;
};

// Paints used and free space from the volume bitmap; false when the bitmap could not be read.
bool PaintBitmap(DefragState* state) {
  BitmapAnswer<BitmapBytesPerAnswer> answer;
  VolumeBitmapWalk walk(state->VolumeDeviceHandle, 0, &answer);
  RunPainter painter(state);
  BitmapChunk chunk;
  uint64_t walked = 0;
  for (;;) {
    const BitmapStep step = walk.Next(&chunk);
    if (step == BitmapStep::End) break;
    if (step == BitmapStep::Failed) return false;
    // A file system that answers a later request from cluster 0 again does not read the request.
    if (chunk.Asked != 0 && chunk.Base == 0) return false;
    painter.Walk(chunk.Bits, chunk.Base, chunk.From, chunk.End);
    walked = chunk.End;
  }
  painter.Finish(walked);
  return true;
}

}  // namespace

void PaintItem(DefragState* state, ItemRecord* item, uint64_t busyVcn, uint64_t busyLength, bool erase) {
  const MapColor itemColor = erase ? MapFree : ItemColor(item);
  const uint64_t busyEnd = busyVcn + busyLength;
  for (const RealRun& run : RealRuns(item)) {
    const uint64_t first = run.Vcn;
    const uint64_t next = run.Vcn + run.Length;
    for (uint64_t s = first; s < next;) {
      uint64_t e = next;
      MapColor color = itemColor;
      if (!erase) {
        if (s < busyVcn && busyVcn < e) e = busyVcn;
        if (busyVcn <= s && s < busyEnd) {
          color = MapMoving;
          if (busyEnd < e) e = busyEnd;
        }
      }
      const uint64_t p = run.Lcn + (s - first);
      uint64_t q = run.Lcn + (e - first);
      if (erase) {
        // Vacated clusters inside a zone stay reserved.
        for (const ExcludeZone& zone : state->Excludes) {
          if (p < zone.Start && zone.Start < q) q = zone.Start;
          if (zone.Start <= p && p < zone.End) {
            color = MapFixed;
            if (zone.End < q) q = zone.End;
          }
        }
        e = s + (q - p);
      }
      Hooks().PaintClusters(state, p, q, color);
      s = e;
    }
  }
}

void RedrawMap(DefragState* state) {
  if (state->VolumeDeviceHandle == nullptr) return;
  // Cleared before painting, so that a request raised while this redraw runs is kept for the next.
  const int32_t wanted = MapRedrawNeeded.exchange(0);
  Hooks().ShowHeadline(nullptr);
  if (state->VolumeDeviceHandle != INVALID_HANDLE_VALUE && !PaintBitmap(state)) {
    if (wanted != 0) MapRedrawNeeded.store(1);
    return;
  }
  for (const ExcludeZone& zone : state->Excludes) {
    if (zone.Start != 0) Hooks().PaintClusters(state, zone.Start, zone.End, MapReserved);
  }
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item != nullptr; item = NextItem(item)) {
    PaintItem(state, item, 0, 0, false);
  }
}
