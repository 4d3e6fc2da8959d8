// The map of the volume as the front end shows it: one item at a time, or the whole volume.
#include "engine/disk_map.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "engine/hooks.h"
#include "engine/item_tree.h"

namespace {

constexpr uint64_t BitmapBytesPerAnswer = 65536;

struct BitmapAnswer {
  LARGE_INTEGER StartingLcn;
  LARGE_INTEGER BitmapSize;
  unsigned char Bits[BitmapBytesPerAnswer];
};
static_assert(offsetof(BitmapAnswer, Bits) == offsetof(VOLUME_BITMAP_BUFFER, Buffer));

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
  std::unique_ptr<BitmapAnswer> answer(new (std::nothrow) BitmapAnswer);
  if (!answer) return false;
  RunPainter painter(state);
  uint64_t next = 0;
  for (;;) {
    STARTING_LCN_INPUT_BUFFER input;
    input.StartingLcn.QuadPart = static_cast<LONGLONG>(next);
    DWORD returned = 0;
    DWORD error = 0;
    if (!DeviceIoControl(state->VolumeDeviceHandle, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input, answer.get(),
                         sizeof(BitmapAnswer), &returned, nullptr)) {
      error = GetLastError();
      if (error != ERROR_MORE_DATA) return false;
    }
    const uint64_t base = static_cast<uint64_t>(answer->StartingLcn.QuadPart);
    if (next != 0 && base == 0) return false;
    const uint64_t volumeEnd = base + static_cast<uint64_t>(answer->BitmapSize.QuadPart);
    // The clusters this answer holds: the buffer's worth, what is left of the volume, or fewer when
    // the answer says so by the bytes it returned.
    uint64_t held = volumeEnd - base;
    if (held > BitmapBytesPerAnswer * 8) held = BitmapBytesPerAnswer * 8;
    if (returned >= offsetof(BitmapAnswer, Bits) && returned < sizeof(BitmapAnswer)) {
      const uint64_t sent = (static_cast<uint64_t>(returned) - offsetof(BitmapAnswer, Bits)) * 8;
      if (sent < held) held = sent;
    }
    const uint64_t from = base > next ? base : next;
    const uint64_t end = base + held;
    if (end <= from) {
      // An answer that brings nothing new would be asked for again forever.
      if (error == ERROR_MORE_DATA) return false;
      break;
    }
    painter.Walk(answer->Bits, base, from, end);
    next = end;
    if (error != ERROR_MORE_DATA || next >= volumeEnd) break;
  }
  painter.Finish(next);
  return true;
}

}  // namespace

void PaintItem(DefragState* state, ItemRecord* item, uint64_t busyVcn, uint64_t busyLength, bool erase) {
  const MapColor itemColor = erase ? MapFree : ItemColor(item);
  const uint64_t busyEnd = busyVcn + busyLength;
  uint64_t vcn = 0;
  for (const Extent* extent = item->Extents; extent != nullptr; extent = extent->Next) {
    const uint64_t first = vcn;
    vcn = extent->NextVcn;
    if (extent->Lcn == VirtualLcn) continue;
    for (uint64_t s = first; s < extent->NextVcn;) {
      uint64_t e = extent->NextVcn;
      MapColor color = itemColor;
      if (!erase) {
        if (s < busyVcn && busyVcn < e) e = busyVcn;
        if (busyVcn <= s && s < busyEnd) {
          color = MapMoving;
          if (busyEnd < e) e = busyEnd;
        }
      }
      const uint64_t p = extent->Lcn + (s - first);
      uint64_t q = extent->Lcn + (e - first);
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
