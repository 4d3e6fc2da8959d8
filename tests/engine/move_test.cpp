// SPDX-License-Identifier: GPL-2.0-or-later
// Moving ranges of items on memory volumes: the requests each method builds, what a failed or
// misplaced move leaves, and the alternative method with its progress accounting.
#include "engine/move.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/disk_map.h"
#include "engine/extents.h"
#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "platform/posix/drives.h"
#include "platform/posix/volumes/memory/memory_volume.h"
#include "tests/support/engine_words.h"
#include "tests/support/memory_host.h"
#include "tests/support/opened_volume.h"
#include "tests/support/recording_hooks.h"

namespace {

using Request = testsupport::MoveRequest;

class MoveTest : public testsupport::OpenedVolumeTest {
 protected:
  void Close() override {
    if (item_handle_) CloseHandle(item_handle_);
    item_handle_ = nullptr;
    OpenedVolumeTest::Close();
  }

  // The analysed record of C:\name, opened for moving.
  ItemRecord* Item(const wchar_t* name) {
    ItemRecord* item = FindItem(name);
    if (!item) return nullptr;
    if (item_handle_) CloseHandle(item_handle_);
    item_handle_ = OpenItem(item);
    EXPECT_NE(item_handle_, nullptr);
    return item;
  }

  // What the volume received: vcn, target and count (the source is the engine's to report).
  std::vector<Request> Received() const {
    std::vector<Request> out;
    for (const posix::MemoryMoveRecord& m : volume_->Moves()) out.push_back({m.Vcn, 0, m.Lcn, m.Count});
    return out;
  }
  static std::vector<Request> WithoutSource(std::vector<Request> requests) {
    for (Request& r : requests) r.FromLcn = 0;
    return requests;
  }

  HANDLE item_handle_ = nullptr;
};

struct BuilderCase {
  const char* Name;
  const char* Extents;
  uint64_t Offset;
  uint64_t Count;
  uint64_t Target;
  std::vector<Request> AtOnce;
  std::vector<Request> PerExtent;
};

// Both request builders over the same ranges, each on a fresh volume.
TEST_F(MoveTest, RequestsOfBothMethods) {
  const BuilderCase cases[] = {
      {"range inside one extent", "100+20", 5, 10, 500, {{5, 105, 500, 10}}, {{5, 105, 500, 10}}},
      {"two extents around a virtual run",
       "100+10,virtual:5,200+10",
       0,
       20,
       500,
       {{0, 100, 500, 20}},
       {{0, 100, 500, 10}, {15, 200, 510, 10}}},
      {"range starting inside its first extent",
       "100+10,300+10,200+10",
       4,
       20,
       600,
       {{4, 104, 600, 20}},
       {{4, 104, 600, 6}, {10, 300, 606, 10}, {20, 200, 616, 4}}},
      {"offset behind virtual runs",
       "virtual:5,100+10,virtual:5,200+10",
       12,
       5,
       700,
       {{22, 202, 700, 5}},
       {{22, 202, 700, 5}}},
      {"range ending inside a later extent",
       "100+10,300+10,200+10",
       0,
       15,
       600,
       {{0, 100, 600, 15}},
       {{0, 100, 600, 10}, {10, 300, 610, 5}}},
      // Only the low 32 bits of a count reach the request.
      {"count beyond 32 bits", "100+20", 2, (1ULL << 32) + 3, 500, {{2, 102, 500, 3}}, {{2, 102, 500, 18}}},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (bool perExtent : {false, true}) {
      Open(std::string("volume clusters=1000\nfile a.bin extents=") + c.Extents + "\n");
      ItemRecord* item = Item(L"a.bin");
      ASSERT_NE(item, nullptr);
      uint32_t error = perExtent ? MoveRangePerExtent(&state_, item_handle_, item, c.Target, c.Offset, c.Count)
                                 : MoveRangeAtOnce(&state_, item_handle_, item, c.Target, c.Offset, c.Count);
      const std::vector<Request>& expected = perExtent ? c.PerExtent : c.AtOnce;
      EXPECT_EQ(error, 0u) << perExtent;
      EXPECT_EQ(Reported(), expected) << perExtent;
      EXPECT_EQ(Received(), WithoutSource(expected)) << perExtent;
      uint64_t sent = 0;
      for (const Request& r : expected) sent += r.Clusters;
      EXPECT_EQ(state_.StepWorkDone, sent) << perExtent;
    }
  }
}

// An offset at or past the item's last real cluster: the whole-range request starts behind the
// last extent with no source; the per-extent method sends nothing.
TEST_F(MoveTest, OffsetPastTheLastRealCluster) {
  Open("volume clusters=1000\nfile a.bin extents=100+10,virtual:4\n");
  ItemRecord* item = Item(L"a.bin");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(MoveRangePerExtent(&state_, item_handle_, item, 500, 10, 3), 0u);
  EXPECT_TRUE(hooks_.Moves.empty());
  EXPECT_TRUE(volume_->Moves().empty());
  EXPECT_NE(MoveRangeAtOnce(&state_, item_handle_, item, 500, 10, 3), 0u);
  EXPECT_EQ(Reported(), (std::vector<Request>{{14, 0, 500, 3}}));
  EXPECT_EQ(state_.StepWorkDone, 3u);
}

// Around one request: the moving range and the target painted busy, the target emptied after it.
TEST_F(MoveTest, RequestPaintsBusyThenEmptiesTheTarget) {
  Open("volume clusters=1000\nfile a.bin extents=100+20\n");
  ItemRecord* item = Item(L"a.bin");
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(MoveRangeAtOnce(&state_, item_handle_, item, 500, 5, 10), 0u);
  std::vector<testsupport::RecordedPaint> paints = hooks_.Paints;
  ASSERT_GE(paints.size(), 3u);
  auto at = [&](uint64_t first, uint64_t end, int32_t color) {
    for (size_t i = 0; i < paints.size(); i++) {
      if (paints[i].First == first && paints[i].End == end && paints[i].Color == color) return static_cast<int>(i);
    }
    return -1;
  };
  const int busy = at(105, 115, MapMoving);
  const int target = at(500, 510, MapMoving);
  const int emptied = at(500, 510, MapFree);
  EXPECT_GE(busy, 0);
  EXPECT_GT(target, busy);
  EXPECT_GT(emptied, target);
  EXPECT_EQ(emptied, static_cast<int>(paints.size()) - 1);
}

// A refused request still counts as done, still brings the item up to date, and reports the
// system's text for the code at level 3 with the item.
TEST_F(MoveTest, FailedRequestIsReportedAndCounted) {
  Open("volume clusters=1000\nfile a.bin extents=100+10,300+10 move-error=5\n");
  ItemRecord* item = Item(L"a.bin");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(RelocateItem(&state_, item, item_handle_, 500, 0, 20), 0);
  EXPECT_EQ(state_.StepWorkDone, 20u);
  EXPECT_EQ(state_.StepWorkTotal, 0u);
  ASSERT_EQ(hooks_.Messages.size(), 1u);
  EXPECT_EQ(hooks_.Messages[0].Level, 3);
  EXPECT_EQ(hooks_.Messages[0].ItemPath, L"C:\\a.bin");
  EXPECT_EQ(hooks_.MessageTexts(3), std::vector<std::string>{SystemErrorText(5)});
  EXPECT_EQ(SystemErrorText(5).rfind("[5] ", 0), 0u);
  // The item is painted again where it still lies, and stays in the tree under its first cluster.
  bool repainted = false;
  for (const testsupport::RecordedPaint& paint : hooks_.Paints) {
    repainted = repainted || (paint.First == 300 && paint.End == 310 && paint.Color == MapFragmented);
  }
  EXPECT_TRUE(repainted);
  EXPECT_EQ(ItemWithLcn(&state_, 100), item);
  DebugLevel = 2;
  hooks_.Clear();
  EXPECT_EQ(RelocateItem(&state_, item, item_handle_, 500, 0, 20), 0);
  EXPECT_TRUE(hooks_.Messages.empty());
}

// After a move the map follows the item; a front end that lost its picture gets the whole map
// redrawn instead, once.
TEST_F(MoveTest, MoveRedrawsTheMapWhenTheFrontEndAsks) {
  Open("volume clusters=1000\nfile a.bin extents=100+10,300+10\n");
  ItemRecord* item = Item(L"a.bin");
  ASSERT_NE(item, nullptr);
  MapRedrawNeeded = 1;
  EXPECT_EQ(RelocateItem(&state_, item, item_handle_, 600, 0, 20), 1);
  EXPECT_EQ(MapRedrawNeeded.load(), 0);
  EXPECT_EQ(hooks_.Headlines, std::vector<std::string>{"<none>"});
  hooks_.Clear();
  EXPECT_EQ(RelocateItem(&state_, item, item_handle_, 700, 0, 20), 1);
  EXPECT_TRUE(hooks_.Headlines.empty());
  ASSERT_FALSE(hooks_.Paints.empty());
  const testsupport::RecordedPaint& last = hooks_.Paints.back();
  EXPECT_EQ(last.First, 700u);
  EXPECT_EQ(last.End, 720u);
  EXPECT_EQ(last.Color, MapContiguous);
}

// A move that the volume carries out but whose extents cannot be read back is not a success.
TEST_F(MoveTest, ExtentsUnreadableAfterTheMove) {
  Open("volume clusters=1000\nfile a.bin extents=100+10,300+10\n");
  ItemRecord* item = Item(L"a.bin");
  ASSERT_NE(item, nullptr);
  posix::MemoryItemFaults faults;
  faults.ExtentsError = ERROR_READ_FAULT;
  ASSERT_TRUE(volume_->SetItemFaults(L"a.bin", faults));
  EXPECT_EQ(RelocateItem(&state_, item, item_handle_, 600, 0, 20), 0);
  EXPECT_EQ(volume_->RunsText(L"a.bin"), "600+20");
  EXPECT_EQ(hooks_.Moves.size(), 1u);
  const std::vector<std::string> messages = hooks_.MessageTexts(3);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Cannot process clustermap of 'C:\\a.bin': ", 0), 0u) << messages[0];
  // The record is back in the tree, under what it now holds.
  EXPECT_EQ(ItemWithLcn(&state_, FirstLcn(item)), item);
}

struct RelocateCase {
  const char* Name;
  const char* Fixture;
  uint64_t Offset;
  uint64_t Count;
  uint64_t Target;
  int Result;
  std::vector<Request> Requests;
  uint64_t AddedToTotal;
  std::vector<std::string> Messages;  // at level 3
  const char* RunsAfter;
};

TEST_F(MoveTest, RelocateOutcomes) {
  const std::string alternative = "Windows could not move the file, trying alternative method.";
  const std::string failed = "Alternative method failed, leaving file where it is.";
  const RelocateCase cases[] = {
      {"lands at the target",
       "volume clusters=1000\nfile a.bin extents=100+10,300+10\n",
       0,
       20,
       600,
       1,
       {{0, 100, 600, 20}},
       0,
       {},
       "600+20"},
      // Success means one piece, wherever the file system put it.
      {"lands in one piece elsewhere",
       "volume clusters=1000\nfile a.bin extents=100+10,300+10 elsewhere=1\n",
       0,
       20,
       600,
       1,
       {{0, 100, 600, 20}},
       0,
       {},
       nullptr},
      // The first half at the target, the second elsewhere: moved per extent to the first gap behind
      // the old start that holds the whole item, then from there to the target in one request.
      {"lands in two pieces",
       "volume clusters=1000\nused 0-99\nfile a.bin extents=100+20 split=1\n",
       0,
       20,
       600,
       1,
       {{0, 100, 600, 20}, {0, 600, 130, 10}, {10, 120, 140, 10}, {0, 130, 600, 20}},
       40,
       {alternative},
       "600+20"},
      {"alternative lands in two pieces too",
       "volume clusters=1000\nused 0-99\nfile a.bin extents=100+20 split=2\n",
       0,
       20,
       600,
       0,
       {{0, 100, 600, 20}, {0, 600, 130, 10}, {10, 120, 140, 10}},
       20,
       {alternative, failed},
       nullptr},
      // Its pieces reach the gap whole, but the last request, from the gap to the target, lands in two
      // pieces again: a failure, not a success.
      {"last request lands in two pieces",
       "volume clusters=1000\nused 0-99\nmoves split=1\nfile a.bin extents=100+1,300+1 split=1\n",
       0,
       2,
       600,
       0,
       {{0, 100, 600, 2}, {0, 600, 102, 1}, {1, 101, 103, 1}, {0, 102, 600, 2}},
       4,
       {alternative, failed},
       nullptr},
      // Nothing free behind the item's old start holds it: the method gives up after its message.
      // (The second half lands in the one other free run, 50..59.)
      {"no gap behind the item",
       "volume clusters=300\nused 0-49,60-99,120-199,220-299\nfile a.bin extents=100+20 split=1\n",
       0,
       20,
       200,
       0,
       {{0, 100, 200, 20}},
       0,
       {alternative},
       nullptr},
      // A piece out of a fragmented item is in one piece although another run follows it.
      {"piece of a fragmented item",
       "volume clusters=1000\nfile a.bin extents=100+10,500+10\n",
       0,
       5,
       300,
       1,
       {{0, 100, 300, 5}},
       0,
       {},
       "300+5,105+5,500+10"},
  };
  for (const RelocateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Open(c.Fixture);
    ItemRecord* item = Item(L"a.bin");
    ASSERT_NE(item, nullptr);
    state_.StepWorkTotal = 1000;
    EXPECT_EQ(RelocateItem(&state_, item, item_handle_, c.Target, c.Offset, c.Count), c.Result);
    EXPECT_EQ(Reported(), c.Requests);
    EXPECT_EQ(state_.StepWorkTotal, 1000 + c.AddedToTotal);
    uint64_t sent = 0;
    for (const Request& r : c.Requests) sent += r.Clusters;
    EXPECT_EQ(state_.StepWorkDone, sent);
    EXPECT_EQ(hooks_.MessageTexts(3), c.Messages);
    if (c.RunsAfter) {
      EXPECT_EQ(volume_->RunsText(L"a.bin"), c.RunsAfter);
    }
    // The record follows the volume and the tree keys it by its new first cluster.
    ASSERT_NE(item->Extents, nullptr);
    EXPECT_EQ(ItemWithLcn(&state_, FirstLcn(item)), item);
    EXPECT_EQ(static_cast<uint64_t>(volume_->RunsOf(L"a.bin").front().Lcn), FirstLcn(item));
    if (c.Result == 1) {
      EXPECT_FALSE(RangeIsSplit(item, c.Offset, c.Count));
    }
  }
}

}  // namespace
