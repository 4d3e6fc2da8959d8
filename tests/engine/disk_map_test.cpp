// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/disk_map.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "engine/item_tree.h"
#include "platform/posix/drives.h"
#include "tests/support/bitmap_volume.h"
#include "tests/support/recording_hooks.h"

namespace {

using testsupport::BitmapVolume;
using testsupport::RecordedPaint;

// A half-open range of clusters, First included and End not, with its colour. Comparing whole
// vectors of these checks the order of the paint calls as well as their ranges.
struct Piece {
  uint64_t First, End;
  int32_t Color;
  bool operator==(const Piece&) const = default;
};
// Lets a failed comparison print readable ranges. It stands in the namespace of Piece so that
// argument-dependent lookup finds it from inside the test library.
std::ostream& operator<<(std::ostream& out, const Piece& p) {
  return out << "[" << p.First << "," << p.End << ")=" << p.Color;
}

std::vector<Piece> PiecesOf(const std::vector<RecordedPaint>& paints) {
  std::vector<Piece> pieces;
  for (const RecordedPaint& paint : paints) pieces.push_back({paint.First, paint.End, paint.Color});
  return pieces;
}

// Records built from (Lcn, NextVcn) pairs, owned by the fixture.
class Items {
 public:
  // The second number of a pair is the running end within the item, not a length: {100,5},{300,10}
  // gives two extents of 5 clusters each. An empty list leaves Extents null.
  ItemRecord* Make(std::initializer_list<std::pair<uint64_t, uint64_t>> runs, bool unmovable = false) {
    ItemRecord& item = records_.emplace_back();
    item = ItemRecord{};
    item.Unmovable = unmovable ? 1 : 0;
    // Points at the link to fill next, so the first extent needs no special case.
    Extent** tail = &item.Extents;
    uint64_t vcn = 0;
    for (const auto& [lcn, nextVcn] : runs) {
      Extent& extent = extents_.emplace_back(Extent{lcn, nextVcn, nullptr});
      *tail = &extent;
      tail = &extent.Next;
      // A hole moves vcn on but adds nothing to the size: {100,4},{VirtualLcn,8},{200,12} gives 8
      // clusters, not 12.
      if (lcn != VirtualLcn) item.SizeInClusters += nextVcn - vcn;
      vcn = nextVcn;
    }
    return &item;
  }

 private:
  // Deques rather than vectors: emplace_back leaves existing elements where they are, so the
  // returned record pointers and the Next links stay valid as more items are made.
  std::deque<ItemRecord> records_;
  std::deque<Extent> extents_;
};

// Checks how PaintItem splits an item by extent, by busy range and, when erasing, by zone. Each
// expected list is in paint order, and a busy length of 0 gives no moving piece.
TEST(PaintItem, CutsTheExtentsIntoColouredPieces) {
  Items items;
  struct Case {
    const char* name;
    ItemRecord* item;
    // busy is an offset within the item that counts holes too. With extents ending at 4, 8 (a
    // hole) and 12, the range 6 to 10 spends two clusters in the hole and colours 200 and 201 as
    // moving.
    uint64_t busy, length;
    int erase;
    std::vector<Piece> expected;
  };
  // Only the middle zone is set. It cuts erased extents at 105 and 120: what lies inside becomes
  // MapFixed, the rest MapFree.
  const ExcludeZone zones[3] = {{0, 0}, {105, 120}, {0, 0}};
  const Case cases[] = {
      {"contiguous", items.Make({{100, 10}}), 0, 0, 0, {{100, 110, MapContiguous}}},
      {"only virtual extents paint nothing", items.Make({{VirtualLcn, 10}, {VirtualLcn, 12}}), 0, 0, 0, {}},
      {"no extents", items.Make({}), 0, 0, 0, {}},
      {"busy inside one extent",
       items.Make({{100, 10}}),
       3,
       4,
       0,
       {{100, 103, MapContiguous}, {103, 107, MapMoving}, {107, 110, MapContiguous}}},
      {"busy at the start", items.Make({{100, 10}}), 0, 4, 0, {{100, 104, MapMoving}, {104, 110, MapContiguous}}},
      {"busy across two extents",
       items.Make({{100, 5}, {300, 10}}),
       3,
       4,
       0,
       {{100, 103, MapFragmented}, {103, 105, MapMoving}, {300, 302, MapMoving}, {302, 305, MapFragmented}}},
      {"a hole keeps the arithmetic of the real extents",
       items.Make({{100, 4}, {VirtualLcn, 8}, {200, 12}}),
       6,
       4,
       0,
       {{100, 104, MapFragmented}, {200, 202, MapMoving}, {202, 204, MapFragmented}}},
      {"adjacent around a hole is contiguous",
       items.Make({{100, 4}, {VirtualLcn, 8}, {104, 12}}),
       0,
       0,
       0,
       {{100, 104, MapContiguous}, {104, 108, MapContiguous}}},
      {"unmovable and fragmented is fixed, its busy part moving",
       items.Make({{100, 5}, {300, 10}}, true),
       5,
       2,
       0,
       {{100, 105, MapFixed}, {300, 302, MapMoving}, {302, 305, MapFixed}}},
      {"erase below the zone", items.Make({{90, 10}}), 0, 0, 1, {{90, 100, MapFree}}},
      {"erase into the zone", items.Make({{100, 10}}), 0, 0, 1, {{100, 105, MapFree}, {105, 110, MapFixed}}},
      {"erase out of the zone", items.Make({{115, 10}}), 0, 0, 1, {{115, 120, MapFixed}, {120, 125, MapFree}}},
      {"erase over the whole zone ignores the busy range",
       items.Make({{100, 30}}),
       2,
       5,
       1,
       {{100, 105, MapFree}, {105, 120, MapFixed}, {120, 130, MapFree}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefragState state{};
    std::copy(std::begin(zones), std::end(zones), state.Excludes);
    // The hooks are not passed to PaintItem, so they have to exist before the call. A new set for
    // each case keeps the paints of earlier cases out.
    testsupport::RecordingHooks hooks;
    PaintItem(&state, c.item, c.busy, c.length, c.erase);
    EXPECT_EQ(PiecesOf(hooks.Paints), c.expected);
  }
}

// The redraw as the rules state it, one cluster at a time from a plain bit vector.
std::vector<Piece> ReferenceRedraw(const std::vector<bool>& used, const ExcludeZone (&zones)[3]) {
  std::vector<Piece> pieces;
  // Drops empty ranges, which arise when a bound falls where the current run has just begun, as at
  // cluster 0.
  auto paint = [&](uint64_t first, uint64_t end, int32_t color) {
    if (end > first) pieces.push_back({first, end, color});
  };
  // An empty bitmap has no first cluster to take the starting colour from.
  if (!used.empty()) {
    uint64_t runStart = 0;
    bool runUsed = used[0];
    for (uint64_t lcn = 0; lcn < used.size(); lcn++) {
      bool isStart = false;
      bool isEnd = false;
      // Unset zones take part as well: their {0, 0} makes cluster 0 both a start and an end.
      for (const ExcludeZone& zone : zones) {
        isStart = isStart || zone.Start == lcn;
        isEnd = isEnd || zone.End == lcn;
      }
      if (isStart || isEnd) {
        // A bound closes the run even if the bitmap does not change there. At a zone's end the run
        // becomes MapFixed, and this wins when the same cluster also starts another zone.
        paint(runStart, lcn, isEnd ? MapFixed : (runUsed ? MapUsed : MapFree));
        runStart = lcn;
        // The run after a bound counts as used whatever the bitmap says. For a free zone 30 to 40
        // this gives 30 as used, 31 to 39 as fixed and 40 as used, before free space goes on at
        // 41.
        runUsed = true;
      } else if (used[lcn] != runUsed) {
        paint(runStart, lcn, runUsed ? MapUsed : MapFree);
        runStart = lcn;
        runUsed = used[lcn];
      }
    }
    // The last run has no change after it to close it. A zone that ends exactly at the volume's
    // size is not seen as an end in the loop, so its last run keeps the plain used or free colour.
    paint(runStart, used.size(), runUsed ? MapUsed : MapFree);
  }
  // Zones come after all the runs, as they are painted over them. A start of 0 means the zone is
  // not set.
  for (const ExcludeZone& zone : zones) {
    if (zone.Start != 0) pieces.push_back({zone.Start, zone.End, MapReserved});
  }
  return pieces;
}

class RedrawMapTest : public testing::Test {
 protected:
  // Closes the handle before the host is reset. Null and the invalid value are skipped because a
  // test may end with either. MapRedrawNeeded is global, so it is cleared for the next test.
  ~RedrawMapTest() override {
    if (state_.VolumeDeviceHandle && state_.VolumeDeviceHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(state_.VolumeDeviceHandle);
    }
    posix::ResetHost();
    MapRedrawNeeded.store(0);
  }
  void Open(uint64_t clusters) {
    volume_ = std::make_shared<BitmapVolume>(clusters);
    // Clears the drive of an earlier call, so that C can be added again when one test opens
    // several volumes.
    posix::ResetHost();
    ASSERT_EQ(posix::AddDrive(L'C', DRIVE_FIXED, false, volume_), 0u);
    // The device path opens the volume itself, not a file on it.
    HANDLE handle =
        CreateFileW(L"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    state_.VolumeDeviceHandle = handle;
  }
  // Copies the bitmap straight from the volume, so the reference does not depend on how RedrawMap
  // reads it.
  std::vector<bool> Bits() const {
    std::vector<bool> bits(volume_->TotalClusters());
    for (uint64_t lcn = 0; lcn < bits.size(); lcn++) bits[lcn] = volume_->IsUsed(lcn);
    return bits;
  }
  // Shared with the host, so a test can still change the bitmap or make it fail after the drive is
  // added.
  std::shared_ptr<BitmapVolume> volume_;
  DefragState state_{};
  Items items_;
};

// Expects one redraw to paint the runs across the volume, then the set zone, then the items by
// position. Later paints lie over earlier ones, so this order decides what stays visible.
TEST_F(RedrawMapTest, PaintsRunsZonesAndItemsInThatOrder) {
  Open(203);  // not a multiple of 8: the last three clusters are painted too
  volume_->SetUsed(10, 20);
  volume_->SetUsed(50, 60);
  volume_->SetUsed(200, 203);
  state_.Excludes[1] = {30, 40};  // free inside: the runs cut at both bounds
  InsertItem(&state_, items_.Make({{12, 3}}));
  // The second extent covers 56 and 57 only, since 6 is the running end. Clusters 54, 55, 58 and
  // 59 are used but belong to no item, and keep the colour of the run.
  InsertItem(&state_, items_.Make({{50, 4}, {56, 6}}));
  MapRedrawNeeded.store(1);
  testsupport::RecordingHooks hooks;
  RedrawMap(&state_);
  EXPECT_EQ(hooks.Headlines, std::vector<std::string>{"<none>"});
  EXPECT_EQ(PiecesOf(hooks.Paints), (std::vector<Piece>{
                                        // cluster 0 is a bound of the two unset zones: in use from there
                                        {0, 1, MapUsed},
                                        {1, 10, MapFree},
                                        {10, 20, MapUsed},
                                        {20, 30, MapFree},
                                        {30, 31, MapUsed},
                                        {31, 40, MapFixed},
                                        {40, 41, MapUsed},
                                        {41, 50, MapFree},
                                        {50, 60, MapUsed},
                                        {60, 200, MapFree},
                                        {200, 203, MapUsed},
                                        {30, 40, MapReserved},
                                        {12, 15, MapContiguous},
                                        {50, 54, MapFragmented},
                                        {56, 58, MapFragmented},
                                    }));
  EXPECT_EQ(MapRedrawNeeded.load(), 0);
}

// Compares RedrawMap with the slow reference. The fixed seed makes a failing round repeatable, and
// the trace gives its number.
TEST_F(RedrawMapTest, MatchesTheClusterByClusterRulesOnRandomVolumes) {
  std::mt19937_64 random(3);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    // At least one cluster. The first 30 rounds stay within 3000 clusters, the last ten may reach
    // 1200000.
    const uint64_t clusters = 1 + random() % (round < 30 ? 3000 : 1200000);
    Open(clusters);
    testsupport::FillRandomRuns(*volume_, random, 4, 200, 9);
    testsupport::PlaceRandomZones(state_.Excludes, clusters, random, 3, 300);
    // Every third round sets a chunk of 8 to 320 clusters. Multiples of 8 are whole bytes of a
    // bitmap with one bit per cluster.
    volume_->ChunkClusters = round % 3 == 0 ? 8 * (1 + random() % 40) : 0;
    testsupport::RecordingHooks hooks;
    RedrawMap(&state_);
    // No items were inserted, so runs and zones are the full expected output.
    ASSERT_EQ(PiecesOf(hooks.Paints), ReferenceRedraw(Bits(), state_.Excludes));
    // The next Open overwrites the handle, so it is closed here. Resetting the state also clears
    // the zones and keeps the destructor from closing the handle twice.
    CloseHandle(state_.VolumeDeviceHandle);
    state_ = DefragState{};
  }
}

// When the bitmap cannot be read, the headline is still shown but nothing is painted, not even the
// item, and the request stays set for a later redraw.
TEST_F(RedrawMapTest, AFailingBitmapLeavesTheRequestSet) {
  Open(100);
  InsertItem(&state_, items_.Make({{12, 3}}));
  volume_->FailWith = ERROR_IO_DEVICE;
  MapRedrawNeeded.store(1);
  testsupport::RecordingHooks hooks;
  RedrawMap(&state_);
  EXPECT_EQ(hooks.Headlines, std::vector<std::string>{"<none>"});
  EXPECT_TRUE(hooks.Paints.empty());
  EXPECT_EQ(MapRedrawNeeded.load(), 1);
  // Once the bitmap reads again, the next redraw completes and clears it.
  volume_->FailWith = 0;
  RedrawMap(&state_);
  // Paints was empty before the second call, so whatever it holds now comes from that call.
  EXPECT_FALSE(hooks.Paints.empty());
  EXPECT_EQ(MapRedrawNeeded.load(), 0);
}

// Tells two states apart: a null handle makes RedrawMap return with the request pending, while
// INVALID_HANDLE_VALUE skips only the runs and completes the request.
TEST_F(RedrawMapTest, WithoutAVolumeHandle) {
  state_.Excludes[0] = {5, 9};
  InsertItem(&state_, items_.Make({{12, 3}}));
  testsupport::RecordingHooks hooks;
  MapRedrawNeeded.store(1);
  RedrawMap(&state_);  // no handle: nothing at all
  EXPECT_TRUE(hooks.Headlines.empty());
  EXPECT_TRUE(hooks.Paints.empty());
  EXPECT_EQ(MapRedrawNeeded.load(), 1);
  // The invalid-handle value: no bitmap, but the zones and the items, and the request is done.
  state_.VolumeDeviceHandle = INVALID_HANDLE_VALUE;
  RedrawMap(&state_);
  EXPECT_EQ(PiecesOf(hooks.Paints), (std::vector<Piece>{{5, 9, MapReserved}, {12, 15, MapContiguous}}));
  EXPECT_EQ(MapRedrawNeeded.load(), 0);
  FreeItemTree(nullptr);
  // The record belongs to items_, so the root is simply cleared.
  state_.ItemsByLcn = nullptr;
}

}  // namespace
