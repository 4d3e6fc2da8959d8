// SPDX-License-Identifier: GPL-2.0-or-later
// The defragment step on small memory volumes: whole moves, the fall-back below FreeSpaceTop, a full
// disk, partial defragmentation with its skip scan and clamp, items that cannot be moved, and stops.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/disk_map.h"
#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/phases.h"
#include "platform/posix/drives.h"
#include "platform/posix/volumes/memory/memory_volume.h"
#include "tests/support/engine_words.h"
#include "tests/support/memory_host.h"
#include "tests/support/opened_volume.h"
#include "tests/support/recording_hooks.h"

namespace {

using Request = testsupport::MoveRequest;

class DefragmentTest : public testsupport::OpenedVolumeTest {
 protected:
  // Opens the fixture with FreeSpaceTop as the analysis would have set it.
  void Open(const std::string& fixture, uint64_t freeSpaceTop) {
    OpenedVolumeTest::Open(fixture);
    state_.FreeSpaceTop = freeSpaceTop;
  }

  ItemRecord* Item(const wchar_t* name) { return FindItem(name); }

  // Whether the item's clusters were painted in this colour after the last move request.
  bool PaintedLast(uint64_t first, uint64_t end, int32_t color) const {
    for (size_t i = hooks_.Paints.size(); i-- > 0;) {
      const testsupport::RecordedPaint& paint = hooks_.Paints[i];
      if (paint.First == first && paint.End == end) return paint.Color == color;
    }
    return false;
  }
};

struct PhaseCase {
  const char* Name;
  const char* Fixture;
  uint64_t FreeSpaceTop;
  std::vector<Request> Requests;
  uint64_t Total;
  uint64_t Done;
  const char* RunsAfter;  // of a.bin
};

TEST_F(DefragmentTest, WholeAndPartialMoves) {
  const PhaseCase cases[] = {
      // The first gap at or above FreeSpaceTop that holds the item, not the smaller one before it.
      {"whole item into the first gap that holds it",
       "volume clusters=1000\nused 0-9,35-59,85-199,230-299,360-999\nfile a.bin extents=10+25,60+25\n",
       100,
       {{0, 10, 300, 50}},
       50,
       50,
       "300+50"},
      // Nothing free from FreeSpaceTop on: the search starts again from the first cluster.
      {"below FreeSpaceTop when nothing is free above it",
       "volume clusters=1000\nused 0-99,120-599,610-699,710-999\nfile a.bin extents=600+10,700+10\n",
       500,
       {{0, 600, 100, 20}},
       20,
       20,
       "100+20"},
      // The biggest gap holds 40: real clusters 0..39 go there; the next search for the 60 left finds
      // the 30 freed at 100 (the lowest of the biggest); the last extent is then as long as the piece
      // and stays.
      {"partial with extents of 30, 30 and 40",
       "volume clusters=1000\nused 0-99,130-199,230-299,340-499,540-599,630-999\n"
       "file a.bin extents=100+30,200+30,300+40\n",
       0,
       {{0, 100, 500, 40}, {40, 210, 100, 30}},
       100,
       100,
       "500+40,100+30,310+30"},
      // The first extent is longer than the gap and stays (done + 70); the piece is clamped to the 30
      // clusters that remain, so the request names no cluster past the item's end.
      {"partial with a 70-cluster first extent, clamped",
       "volume clusters=1000\nused 0-99,170-299,330-499,540-999\nfile a.bin extents=100+70,300+30\n",
       0,
       {{70, 300, 500, 30}},
       100,
       100,
       "100+70,500+30"},
      // A fragmented item that cannot be moved and one that is not fragmented are left alone.
      {"only fragmented movable items count",
       "volume clusters=1000\nused 0-99\nfile a.bin extents=100+5,200+5\nfile b.bin extents=300+10\n"
       "file c.bin extents=400+5,500+5 nomove\n",
       0,
       {{0, 100, 105, 10}, {0, 400, 115, 10}},
       20,
       20,
       "105+10"},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Open(c.Fixture, c.FreeSpaceTop);
    DefragmentPhase(&state_);
    EXPECT_EQ(Reported(), c.Requests);
    EXPECT_EQ(state_.StepWorkTotal, c.Total);
    EXPECT_EQ(state_.StepWorkDone, c.Done);
    EXPECT_EQ(volume_->RunsText(L"a.bin"), c.RunsAfter);
    EXPECT_FALSE(hooks_.HasMessage("Disk is full, cannot defragment."));
  }
}

TEST_F(DefragmentTest, NothingFragmentedMovesAndReportsNothing) {
  Open("volume clusters=1000\nfile a.bin extents=100+10\nfile b.bin extents=200+5,300+5\n", 0);
  Item(L"b.bin")->Unmovable = 1;
  DefragmentPhase(&state_);
  EXPECT_EQ(state_.StepWorkTotal, 0u);
  EXPECT_EQ(state_.StepWorkDone, 0u);
  EXPECT_TRUE(hooks_.Calls.empty());
  EXPECT_TRUE(volume_->Moves().empty());
}

TEST_F(DefragmentTest, FullDiskIsReportedOnceAndEndsThePhase) {
  Open(
      "volume clusters=100\nused 0-9,12-19,22-29,32-39,42-99\nfile a.bin extents=10+2,20+2\n"
      "file b.bin extents=30+2,40+2\n",
      50);
  DefragmentPhase(&state_);
  EXPECT_EQ(state_.StepWorkTotal, 8u);
  EXPECT_TRUE(hooks_.Moves.empty());
  ASSERT_EQ(hooks_.Messages.size(), 1u);
  EXPECT_EQ(hooks_.Messages[0].Level, 2);
  EXPECT_EQ(hooks_.Messages[0].ItemPath, L"C:\\a.bin");
  EXPECT_EQ(hooks_.MessageTexts(2), std::vector<std::string>{"Disk is full, cannot defragment."});
  EXPECT_EQ(Item(L"a.bin")->Unmovable, 0);
}

// Items that cannot be opened, and items whose whole move fails, are marked and painted fixed; a
// failed piece of a partial defragmentation is not, and the next piece is still tried.
TEST_F(DefragmentTest, ItemsThatCannotBeMoved) {
  // a.bin has 10 clusters in runs of 3, 3 and 4; "roomy" leaves 100 clusters free at 900, "pieces"
  // one gap of 5 clusters at 150.
  const std::string roomy = "volume clusters=1000\nused 0-99,103-199,203-299,304-899\n";
  const std::string pieces = "volume clusters=1000\nused 0-99,103-149,155-199,203-299,304-999\n";
  const std::string item = "file a.bin extents=100+3,200+3,300+4\n";
  struct Case {
    const char* Name;
    std::string Fixture;
    DWORD OpenError;
    DWORD MoveError;
    std::vector<Request> Requests;
    uint8_t Unmovable;
  };
  const Case cases[] = {
      {"cannot be opened, whole", roomy + item, ERROR_SHARING_VIOLATION, 0, {}, 1},
      {"cannot be opened, in pieces", pieces + item, ERROR_SHARING_VIOLATION, 0, {}, 1},
      {"whole move refused", roomy + item, 0, ERROR_ACCESS_DENIED, {{0, 100, 900, 10}}, 1},
      {"pieces refused", pieces + item, 0, ERROR_ACCESS_DENIED, {{0, 100, 150, 5}, {5, 202, 150, 5}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Open(c.Fixture, 0);
    posix::MemoryItemFaults faults;
    faults.OpenError = c.OpenError;
    if (c.MoveError != 0) faults.MoveError = {c.MoveError, posix::CountedFault::Forever};
    ASSERT_TRUE(volume_->SetItemFaults(L"a.bin", faults));
    DefragmentPhase(&state_);
    ItemRecord* record = Item(L"a.bin");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Reported(), c.Requests);
    EXPECT_EQ(state_.StepWorkTotal, 10u);
    EXPECT_EQ(record->Unmovable, c.Unmovable);
    EXPECT_EQ(volume_->RunsText(L"a.bin"), "100+3,200+3,300+4");
    if (c.Unmovable) {
      EXPECT_TRUE(PaintedLast(100, 103, MapFixed));
      EXPECT_TRUE(PaintedLast(300, 304, MapFixed));
    } else {
      EXPECT_TRUE(PaintedLast(300, 304, MapFragmented));
    }
  }
}

// a.bin is cut into pieces whose first lands above b.bin, so the walk meets it again behind b.bin
// and, as it is still fragmented, handles it once more.
TEST_F(DefragmentTest, ItemMovedAboveTheWalkIsMetAgain) {
  Open(
      "volume clusters=1000\nused 0-99,102-109,112-199,205-499,503-999\n"
      "file a.bin extents=100+2,110+2\nfile b.bin extents=200+5\n",
      0);
  DefragmentPhase(&state_);
  EXPECT_EQ(Reported(), (std::vector<Request>{{0, 100, 500, 3}, {3, 111, 100, 1}}));
  EXPECT_EQ(volume_->RunsText(L"a.bin"), "500+3,100+1");
  EXPECT_EQ(volume_->RunsText(L"b.bin"), "200+5");
  // The total is fixed before the walk; done counts every request and every extent left in place.
  EXPECT_EQ(state_.StepWorkTotal, 4u);
  EXPECT_EQ(state_.StepWorkDone, 8u);
}

// A stop is seen before each item only: a partial defragmentation under way finishes its item.
TEST_F(DefragmentTest, StopTakesEffectBeforeTheNextItem) {
  // a.bin goes in two pieces into the one gap at 150; its first piece is refused, and the stop is
  // asked for with that message. b.bin would fit where a.bin's second piece came from.
  Open(
      "volume clusters=1000\nused 0-99,103-149,155-199,203-299,304-499,502-599,602-999\n"
      "file a.bin extents=100+3,200+3,300+4 move-error=5:1\nfile b.bin extents=500+2,600+2\n",
      0);
  hooks_.OnMessage = [](int32_t, const char*) { RunState = RunStateStopRequested; };
  DefragmentPhase(&state_);
  hooks_.OnMessage = nullptr;
  EXPECT_EQ(Reported(), (std::vector<Request>{{0, 100, 150, 5}, {5, 202, 150, 5}}));
  EXPECT_EQ(volume_->RunsText(L"a.bin"), "100+3,200+2,150+5");
  EXPECT_EQ(volume_->RunsText(L"b.bin"), "500+2,600+2");
}

}  // namespace
