// SPDX-License-Identifier: GPL-2.0-or-later
// The gap-fitting search over trees built directly, with the engine clock under the test's control.
#include "engine/fitting.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "tests/support/engine_words.h"
#include "tests/support/reference_fitting.h"

namespace {

struct Said {
  int32_t Level;
  ItemRecord* Item;
  std::string Text;
};
std::vector<Said>* Heard = nullptr;

// The clock: a fixed time until ticks have been asked for, then a later one; or advancing by a
// step on every reading.
int64_t ClockStart = 1000;
int64_t ClockLater = 1000;
int ClockReadsBeforeLater = 1;
int64_t ClockStep = 0;
int ClockReads = 0;

int64_t TestNow() {
  int reads = ClockReads++;
  if (ClockStep != 0) return ClockStart + ClockStep * reads;
  return reads < ClockReadsBeforeLater ? ClockStart : ClockLater;
}
void TestSleep(uint32_t) {}

class FittingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const FrontEndHooks hooks = {
        [](const char*) {},
        [](const char*) {},
        [](DefragState*) {},
        [](ItemRecord*, uint64_t, uint64_t, uint64_t, uint64_t) {},
        [](int32_t level, ItemRecord* item, const char* text) {
          if (Heard) Heard->push_back({level, item, text});
        },
        [](DefragState*, ItemRecord*) {},
        [](DefragState*, uint64_t, uint64_t, MapColor) {},
    };
    SetFrontEndHooks(&hooks);
    Heard = &heard_;
    ClockStart = ClockLater = 1000;
    ClockReadsBeforeLater = 1;
    ClockStep = 0;
    ClockReads = 0;
    static const EngineClock clock = {TestNow, TestSleep};
    SetEngineClock(&clock);
    TakeFittingLimitCounts();
  }
  void TearDown() override {
    FreeItemTree(state_.ItemsByLcn);
    Heard = nullptr;
    SetFrontEndHooks(nullptr);
    SetEngineClock(nullptr);
  }

  // One item of size clusters in one run at lcn (lcn 0: no real cluster, a virtual run only).
  ItemRecord* Add(uint64_t lcn, uint64_t size, bool unmovable = false) {
    auto* item = new ItemRecord{};
    std::wstring name = L"C:\\f" + std::to_wstring(lcn);
    item->Path = new wchar_t[name.size() + 1];
    name.copy(item->Path, name.size());
    item->Path[name.size()] = 0;
    item->SizeInClusters = size;
    item->SizeInBytes = size * 4096;
    item->Extents = new Extent{lcn == 0 ? VirtualLcn : lcn, size, nullptr};
    item->Unmovable = unmovable ? 1 : 0;
    InsertItem(&state_, item);
    return item;
  }

  ItemRecord* Find(uint64_t begin, uint64_t end, int perfect) {
    return FindFittingItem(&state_, begin, end, perfect, nullptr, 0, 0);
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Said& said : heard_) out.push_back(said.Text);
    return out;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const Said& said : heard_) n += said.Text == text ? 1 : 0;
    return n;
  }

  testsupport::EngineWords words_{6, RunStateRunning};
  DefragState state_{};
  std::vector<Said> heard_;
};

// Sizes behind a gap [100, 110), placed from LCN 200 upwards in the order given.
struct FitCase {
  const char* Name;
  std::vector<uint64_t> Sizes;
  std::vector<bool> Unmovable;  // per size; missing entries are movable
  int Perfect;
  int64_t Expected;   // size of the item returned, -1 for none
  int ExpectedIndex;  // which of the sizes, -1 for none
};

class FittingTable : public FittingTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FittingTable, ChoosesTheItem) {
  const FitCase& c = GetParam();
  std::vector<ItemRecord*> items;
  uint64_t lcn = 200;
  for (size_t i = 0; i < c.Sizes.size(); i++) {
    bool unmovable = i < c.Unmovable.size() && c.Unmovable[i];
    items.push_back(Add(lcn, c.Sizes[i], unmovable));
    lcn += c.Sizes[i] + 10;
  }
  ItemRecord* found = Find(100, 110, c.Perfect);
  if (c.ExpectedIndex < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, items[c.ExpectedIndex]);
    EXPECT_EQ(static_cast<int64_t>(found->SizeInClusters), c.Expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, FittingTable,
    ::testing::Values(
        // The exact fit highest on the volume wins in either mode.
        FitCase{"ExactPerfect", {10, 4, 10}, {}, 1, 10, 2}, FitCase{"ExactBest", {10, 4, 10}, {}, 0, 10, 2},
        FitCase{"SevenFiveThreePerfect", {7, 5, 3}, {}, 1, 7, 0}, FitCase{"SevenFiveThreeBest", {7, 5, 3}, {}, 0, 7, 0},
        FitCase{"SixFiveFivePerfect", {6, 5, 5}, {}, 1, -1, -1}, FitCase{"SixFiveFiveBest", {6, 5, 5}, {}, 0, 6, 0},
        // Of equal sizes the highest stays best.
        FitCase{"EqualBestHighest", {4, 6, 6}, {}, 0, 6, 2},
        // Too little data behind the gap to fill it: the best fit even in perfect mode.
        FitCase{"ShortTotalPerfect", {4, 3}, {}, 1, 4, 0},
        // An unmovable exact fit is passed over, yet its clusters make the total large enough
        // to look for an exact set, and 6 alone cannot be completed.
        FitCase{"UnmovableExactFit", {10, 6}, {true}, 1, -1, -1},
        FitCase{"UnmovableExactFitBest", {10, 6}, {true}, 0, 6, 1},
        FitCase{"UnmovableWithSet", {10, 7, 3}, {true}, 1, 7, 1}, FitCase{"NothingBehind", {}, {}, 1, -1, -1},
        FitCase{"AllTooLarge", {11, 12}, {}, 0, -1, -1},
        // Larger ones first: 8 fails (2 cannot be made), 6 + 4 does.
        FitCase{"BacktracksToSmaller", {8, 6, 4, 1}, {}, 1, 6, 1}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.Name); });

TEST_F(FittingTest, SevenThenTheRemainderThree) {
  ItemRecord* seven = Add(200, 7);
  Add(300, 5);
  ItemRecord* three = Add(400, 3);
  EXPECT_EQ(Find(100, 110, 1), seven);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Looking for perfect-fit 100[10]", "Partial fit: 200[7]",
                                               "Looking for perfect-fit 107[3]", "Returning perfect fit: 400[3]",
                                               "Returning perfect fit: 200[7]"}));
  EXPECT_EQ(heard_[1].Item, seven);
  EXPECT_EQ(heard_[3].Item, three);
  EXPECT_EQ(heard_[4].Item, seven);
  for (const Said& said : heard_) EXPECT_EQ(said.Level, 5);

  // Once the 7 has gone into the gap, the remainder asks afresh.
  UnlinkItem(&state_, seven);
  seven->Extents->Lcn = 100;
  InsertItem(&state_, seven);
  heard_.clear();
  EXPECT_EQ(Find(107, 110, 1), three);
}

TEST_F(FittingTest, SixFiveFiveTriesSmallerTwiceAndGivesUp) {
  Add(200, 6);
  Add(300, 5);
  Add(400, 5);
  EXPECT_EQ(Find(100, 110, 1), nullptr);
  // Neither 4 nor 5 can be made of smaller sizes, so neither partial fit is followed down.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Looking for perfect-fit 100[10]", "Partial fit: 200[6]",
                                               "Trying files smaller than 6", "Partial fit: 400[5]",
                                               "Trying files smaller than 5", "No files fit the gap."}));
}

TEST_F(FittingTest, BestFitNeverRecurses) {
  ItemRecord* six = Add(200, 6);
  Add(300, 5);
  Add(400, 5);
  EXPECT_EQ(Find(100, 110, 0), six);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Looking for best-fit 100[10]", "Returning best fit: 200[6]"}));
}

TEST_F(FittingTest, OnlyItemsBehindTheGapWithRealClustersAreCandidates) {
  Add(50, 10);                       // before the gap
  Add(105, 10);                      // begins inside the gap
  Add(0, 10);                        // no real cluster
  ItemRecord* behind = Add(110, 3);  // begins right at the gap's end
  EXPECT_EQ(Find(100, 110, 1), behind);
  // Only the 3 counts in the total: 3 < 10 gives the best fit.
  EXPECT_EQ(Texts().back(), "Returning best fit: 110[3]");
}

TEST_F(FittingTest, StopRequestEndsSilently) {
  Add(200, 10);
  RunState = RunStateStopRequested;
  EXPECT_EQ(Find(100, 110, 1), nullptr);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"Looking for perfect-fit 100[10]"}));
}

TEST_F(FittingTest, DeadlineIsFiveHundredMillisecondsInclusive) {
  // The phase's call stamps the deadline at 1000 + 500; later readings show the given time.
  struct Case {
    int64_t Later;
    bool Found;
  };
  for (Case c : {Case{1500, true}, Case{1501, false}}) {
    SCOPED_TRACE(c.Later);
    FreeItemTree(state_.ItemsByLcn);
    state_ = DefragState{};
    heard_.clear();
    ClockReads = 0;
    ClockLater = c.Later;
    ItemRecord* seven = Add(200, 7);
    Add(300, 5);
    Add(400, 3);
    EXPECT_EQ(Find(100, 110, 1), c.Found ? seven : nullptr);
    EXPECT_EQ(Count("Out of time."), c.Found ? 0 : 1);
  }
}

TEST_F(FittingTest, OutOfTimeEndsOnlyTheLevelThatMeetsIt) {
  // 8 + 4 + 3 + 1 fills 16. The stamp and the first check are on time, the second is late.
  ClockLater = 5000;
  ClockReadsBeforeLater = 2;
  Add(200, 8);
  Add(300, 4);
  Add(400, 3);
  Add(500, 1);
  EXPECT_EQ(Find(100, 116, 1), nullptr);
  // Depth 1 gives up on 4; depth 0 goes on below 8, where no set of the smaller sizes is left that
  // could fill its rest, so it meets no further check of the clock.
  EXPECT_EQ(Texts(), (std::vector<std::string>{
                         "Looking for perfect-fit 100[16]", "Partial fit: 200[8]", "Looking for perfect-fit 108[8]",
                         "Partial fit: 300[4]", "Out of time.", "Trying files smaller than 8", "Partial fit: 300[4]",
                         "Trying files smaller than 4", "Partial fit: 400[3]", "Trying files smaller than 3",
                         "Partial fit: 500[1]", "Trying files smaller than 1", "No files fit the gap."}));
  EXPECT_EQ(TakeFittingLimitCounts().OutOfTime, 1u);
}

TEST_F(FittingTest, DepthLimitAllowsOneHundredAndOneItems) {
  // Sizes n..1 behind a gap of their sum: the greedy chain needs n levels (depth 0 to n - 1).
  struct Case {
    uint64_t Items;
    bool Found;
  };
  for (Case c : {Case{101, true}, Case{102, false}}) {
    SCOPED_TRACE(c.Items);
    FreeItemTree(state_.ItemsByLcn);
    state_ = DefragState{};
    heard_.clear();
    ClockReads = 0;
    // Time passes so that the exhaustive search after the depth limit is cut off.
    ClockStep = 1;
    uint64_t lcn = 100000;
    uint64_t sum = 0;
    ItemRecord* largest = nullptr;
    for (uint64_t size = c.Items; size >= 1; size--) {
      ItemRecord* item = Add(lcn, size);
      if (!largest) largest = item;
      lcn += size;
      sum += size;
    }
    EXPECT_EQ(Find(1000, 1000 + sum, 1), c.Found ? largest : nullptr);
    EXPECT_EQ(Count("Out of depth.") > 0, !c.Found);
    // Once the chain is cut off, no other set of the sizes adds up to the rest of any level, and
    // the search says so without waiting for the clock.
    EXPECT_EQ(Count("Out of time."), 0);
    const FittingLimitCounts limits = TakeFittingLimitCounts();
    EXPECT_EQ(limits.OutOfDepth, c.Found ? 0u : 1u);
    EXPECT_EQ(limits.OutOfTime, 0u);
  }
}

TEST_F(FittingTest, GivenDeadlineIsShared) {
  // A deadline already past: the first partial fit ends the search, whatever the clock's start.
  ItemRecord* seven = Add(200, 7);
  Add(300, 5);
  Add(400, 3);
  EXPECT_EQ(FindFittingItem(&state_, 100, 110, 1, nullptr, 999, 0), nullptr);
  EXPECT_EQ(Count("Out of time."), 1);
  heard_.clear();
  EXPECT_EQ(FindFittingItem(&state_, 100, 110, 1, nullptr, 1000, 0), seven);
}

TEST_F(FittingTest, ChoosesWhatTheExhaustiveSearchChooses) {
  // Random items on both sides of random gaps; small sizes make many sets, large ones spread the
  // sums over several words of the table. The clock stands still, so only the depth could cut a
  // search short, and these sets are far too small for it.
  std::mt19937_64 random(17);
  struct Shape {
    uint64_t MaxSize;
    uint64_t MaxGap;
  };
  for (Shape shape : {Shape{20, 60}, Shape{300, 1500}}) {
    for (int round = 0; round < 400; round++) {
      FreeItemTree(state_.ItemsByLcn);
      state_ = DefragState{};
      const size_t count = random() % 14;
      uint64_t lcn = 10;
      for (size_t i = 0; i < count; i++) {
        const uint64_t size = 1 + random() % shape.MaxSize;
        Add(lcn, size, random() % 10 == 0);
        lcn += size + random() % 3;
      }
      const uint64_t gapBegin = random() % (lcn / 3 + 1);
      const uint64_t gapEnd = gapBegin + 1 + random() % shape.MaxGap;
      for (int perfect : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "round " << round << " gap " << gapBegin << ".." << gapEnd << " perfect "
                                        << perfect);
        const reference::FitOutcome expected = reference::Fit(&state_, gapBegin, gapEnd, perfect);
        ASSERT_FALSE(expected.OutOfDepth);
        EXPECT_EQ(Find(gapBegin, gapEnd, perfect), expected.Item);
        const FittingLimitCounts limits = TakeFittingLimitCounts();
        EXPECT_EQ(limits.OutOfTime + limits.OutOfDepth, 0u);
      }
    }
  }
}

// Searches one after another on one tree, as the gap steps make them: the item found moves into
// the gap, or an item moves higher up, or a new one comes, or the next gap ends lower. The list of
// candidates a search keeps for the next must give what a search of the whole tree gives.
TEST_F(FittingTest, SearchesBetweenMovesChooseWhatTheExhaustiveSearchChooses) {
  std::mt19937_64 random(29);
  std::vector<ItemRecord*> items;
  uint64_t lcn = 10;
  for (int i = 0; i < 120; i++) {
    const uint64_t size = 1 + random() % 12;
    items.push_back(Add(lcn, size, random() % 15 == 0));
    lcn += size + random() % 4;
  }
  auto move = [&](ItemRecord* item, uint64_t to) {
    UnlinkItem(&state_, item);
    item->Extents->Lcn = to;
    InsertItem(&state_, item);
  };
  uint64_t gapBegin = 0;
  for (int search = 0; search < 600; search++) {
    const uint64_t gapEnd = gapBegin + 1 + random() % 20;
    const int perfect = static_cast<int>(random() % 2);
    SCOPED_TRACE(testing::Message() << "search " << search << " gap " << gapBegin << ".." << gapEnd);
    const reference::FitOutcome expected = reference::Fit(&state_, gapBegin, gapEnd, perfect);
    ItemRecord* found = Find(gapBegin, gapEnd, perfect);
    ASSERT_EQ(found, expected.Item);
    switch (random() % 5) {
      case 0:
      case 1:
        if (found) move(found, gapBegin);  // into the gap: out of the candidates
        break;
      case 2:
        move(items[random() % items.size()], lcn + random() % 50);  // higher up, maybe among equal keys
        break;
      case 3:
        items.push_back(Add(lcn + random() % 50, 1 + random() % 12));
        break;
      default:
        break;
    }
    // Mostly on to later gaps, sometimes back to an earlier one.
    gapBegin = random() % 8 == 0 ? random() % (gapBegin + 1) : gapBegin + random() % 15;
    if (gapBegin > lcn) gapBegin = random() % 100;
  }
}

}  // namespace
