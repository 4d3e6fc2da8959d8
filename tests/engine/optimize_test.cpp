// SPDX-License-Identifier: GPL-2.0-or-later
// Step 6 on small memory volumes: fast optimization fills each gap above FreeSpaceTop from behind,
// full optimization also moves the item behind a gap away to make the gap larger.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "engine/phases.h"
#include "platform/posix/drives.h"
#include "tests/support/engine_words.h"
#include "tests/support/memory_host.h"
#include "tests/support/phase_state.h"
#include "tests/support/recording_hooks.h"

namespace {

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

constexpr EngineAction Fast = EngineAction::FastOptimize;
constexpr EngineAction Full = EngineAction::FullOptimize;
constexpr EngineAction FastToo = static_cast<EngineAction>(4);  // action numbers above 3 run as fast optimization

// Every fixture below keeps clusters 0 to 99 under one file, so the step always has items and the
// area below FreeSpaceTop (100) is full.
const std::string Head = "volume clusters=1000\nfile \\low extents=0+100\n";

const std::string SevenFiveThree = Head +
                                   "file \\seven extents=110+7\n"
                                   "file \\five extents=117+5\n"
                                   "file \\three extents=122+3\n";

const std::string SixFiveFive = Head +
                                "file \\six extents=110+6\n"
                                "file \\fiveA extents=116+5\n"
                                "file \\fiveB extents=121+5\n";

class OptimizeStep : public ::testing::Test {
 protected:
  void SetUp() override { posix::ResetHost(); }
  void TearDown() override {
    phase_.reset();
    posix::ResetHost();
    SetEngineClock(nullptr);
  }

  bool Load(const std::string& fixture) {
    volume_ = testsupport::MountMemory(L'C', fixture);
    if (!volume_) return false;
    RunState = RunStateRunning;  // the analysis stops at once otherwise
    phase_ = std::make_unique<testsupport::PhaseState>();
    phase_->State.FreeSpaceTop = 100;
    // As the phase report leaves them before every step.
    phase_->State.StepWorkTotal = 0;
    phase_->State.StepWorkDone = 0;
    hooks_.Clear();
    return phase_->Ready();
  }

  // The step's own messages up to level 3, without the error texts of refused moves.
  std::vector<std::string> StepMessages() const {
    std::vector<std::string> out;
    for (const std::string& text : hooks_.MessageTexts(3)) {
      if (!text.empty() && text[0] != '[') out.push_back(text);
    }
    return out;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& said : hooks_.MessageTexts(6)) n += said == text ? 1 : 0;
    return n;
  }
  bool AllMovesAccepted() const {
    for (const posix::MemoryMoveRecord& move : volume_->Moves()) {
      if (move.Result != 0) return false;
    }
    return true;
  }

  testsupport::EngineWords words_{6};
  testsupport::RecordingHooks hooks_;
  std::shared_ptr<posix::MemoryVolume> volume_;
  std::unique_ptr<testsupport::PhaseState> phase_;
};

struct OptimizeCase {
  const char* Name;
  EngineAction Action;
  std::string Fixture;
  std::vector<std::pair<const char*, const char*>> Runs;  // path, runs afterwards
  std::vector<std::string> Messages;                      // the step's own, levels 0 to 3, in order
  const wchar_t* OpenFails = nullptr;                     // an item that opens for the analysis only
};

void PrintTo(const OptimizeCase& c, std::ostream* out) { *out << c.Name; }

class OptimizeTable : public OptimizeStep, public ::testing::WithParamInterface<OptimizeCase> {};

TEST_P(OptimizeTable, FillsTheGaps) {
  const OptimizeCase& c = GetParam();
  ASSERT_TRUE(Load(c.Fixture));
  if (c.OpenFails) {
    posix::MemoryItemFaults faults;
    faults.OpenError = ERROR_ACCESS_DENIED;
    ASSERT_TRUE(volume_->SetItemFaults(c.OpenFails, faults));
  }
  OptimizePhase(&phase_->State, c.Action);
  if (c.OpenFails) {
    ASSERT_NE(phase_->Item(c.OpenFails), nullptr);
    EXPECT_EQ(phase_->Item(c.OpenFails)->Unmovable, 1);
  }
  for (const auto& [path, runs] : c.Runs) EXPECT_EQ(volume_->RunsText(Wide(path)), runs) << path;
  EXPECT_EQ(StepMessages(), c.Messages);
}

// The memory volume answers bitmap requests from a multiple of 8, so a free run that began lower
// is seen with its true start and does not count as a gap at a later position.
const std::vector<std::pair<const char*, const char*>> SevenFiveThreeDone = {
    {"\\seven", "100+7"}, {"\\three", "107+3"}, {"\\five", "110+5"}};
const std::vector<std::pair<const char*, const char*>> SixFiveFiveFast = {
    {"\\six", "100+6"}, {"\\fiveA", "116+5"}, {"\\fiveB", "121+5"}};

INSTANTIATE_TEST_SUITE_P(
    Gaps, OptimizeTable,
    ::testing::Values(
        // 7 with 3 is an exact filling: 7 first, then 3. The hole 7 left takes 5.
        OptimizeCase{
            "SevenFiveThreeFast", Fast, SevenFiveThree, SevenFiveThreeDone, {"Skipping gap, cannot fill: 115[2]"}},
        OptimizeCase{"SevenFiveThreeActionFour",
                     FastToo,
                     SevenFiveThree,
                     SevenFiveThreeDone,
                     {"Skipping gap, cannot fill: 115[2]"}},
        OptimizeCase{"SevenFiveThreeFull",
                     Full,
                     SevenFiveThree,
                     SevenFiveThreeDone,
                     {"Don't know which file is at the end of the gap: 115[2]", "Skipping gap, cannot fill: 115[2]"}},
        // No exact filling: best fit moves 6, the 4 left are skipped; the gap 6 left lies below
        // the next position and stays.
        OptimizeCase{"SixFiveFiveFast",
                     Fast,
                     SixFiveFive,
                     SixFiveFiveFast,
                     {"Skipping gap, cannot fill: 106[4]", "Skipping gap, cannot fill: 126[874]"}},
        OptimizeCase{"SixFiveFiveActionFour",
                     FastToo,
                     SixFiveFive,
                     SixFiveFiveFast,
                     {"Skipping gap, cannot fill: 106[4]", "Skipping gap, cannot fill: 126[874]"}},
        // Full: 6 and then the first 5 make room, and the larger gap takes all three.
        OptimizeCase{"SixFiveFiveFull",
                     Full,
                     SixFiveFive,
                     {{"\\six", "100+6"}, {"\\fiveA", "106+5"}, {"\\fiveB", "111+5"}},
                     {"Enlarging gap 100[10] by moving 110[6]", "Enlarging gap 100[16] by moving 116[5]",
                      "Don't know which file is at the end of the gap: 116[5]", "Skipping gap, cannot fill: 116[5]"}},
        // An exact fit that cannot be opened is marked unmovable; the gap is searched again and
        // filled with 6 and 4.
        OptimizeCase{"ExactFitCannotOpen",
                     Fast,
                     Head + "file \\ten extents=110+10\n"
                            "file \\six extents=120+6\n"
                            "file \\four extents=126+4\n",
                     {{"\\six", "100+6"}, {"\\four", "106+4"}, {"\\ten", "110+10"}},
                     {"Skipping gap, cannot fill: 120[880]"},
                     L"\\ten"},
        // Full: the 4 right behind the gap moves up, the gap grows to 14 and 9 with 5 fill it.
        OptimizeCase{
            "EnlargeWithMovableItem",
            Full,
            Head + "file \\four extents=110+4\n"
                   "file \\nine extents=114+9\n"
                   "file \\five extents=123+5\n",
            {{"\\nine", "100+9"}, {"\\five", "109+5"}, {"\\four", "114+4"}},
            {"Enlarging gap 100[10] by moving 110[4]", "Don't know which file is at the end of the gap: 118[10]",
             "Skipping gap, cannot fill: 118[10]", "Don't know which file is at the end of the gap: 128[872]",
             "Skipping gap, cannot fill: 128[872]"}},
        // Full: an item behind the gap that cannot be opened fails the enlargement; the gap starts
        // over and the item now counts as unmovable.
        OptimizeCase{
            "EnlargeFailsThenUnmovable",
            Full,
            Head + "file \\blocker extents=110+7\n"
                   "file \\four extents=117+4\n",
            {{"\\four", "100+4"}, {"\\blocker", "110+7"}},
            {"Enlarging gap 100[10] by moving 110[7]", "Cannot enlarge gap at 100[10] because of unmovable data.",
             "Skipping gap, cannot fill: 104[6]", "Don't know which file is at the end of the gap: 117[883]",
             "Skipping gap, cannot fill: 117[883]"},
            L"\\blocker"},
        // Full: no room further up for the item behind the gap: best fit for this gap.
        OptimizeCase{
            "EnlargeWithoutRoom",
            Full,
            Head + "file \\four extents=110+4\n"
                   "file \\nine extents=114+9\n"
                   "file \\filler extents=123+877\n",
            {{"\\nine", "100+9"}, {"\\four", "110+4"}, {"\\filler", "123+877"}},
            {"Cannot move file away because no gap is big enough: 110[4]", "Skipping gap, cannot fill: 109[1]",
             "Cannot move file away because no gap is big enough: 123[877]", "Skipping gap, cannot fill: 114[9]"}},
        // Five refused moves at one position give the gap up; at the next gap the count starts
        // again, so one refusal there still leaves room for the good item.
        OptimizeCase{"FiveFailuresThenAFreshCount",
                     Fast,
                     Head + "file \\f1 extents=110+10 nomove\n"
                            "file \\f2 extents=120+10 nomove\n"
                            "file \\f3 extents=130+10 nomove\n"
                            "file \\f4 extents=140+10 nomove\n"
                            "file \\f5 extents=150+10 nomove\n"
                            "file \\good extents=168+8\n"
                            "file \\f6 extents=176+8 nomove\n",
                     {{"\\good", "160+8"}, {"\\f1", "110+10"}, {"\\f6", "176+8"}},
                     {"Skipping gap, cannot fill: 100[10]", "Skipping gap, cannot fill: 168[8]",
                      "Skipping gap, cannot fill: 184[816]"}}),
    [](const ::testing::TestParamInfo<OptimizeCase>& info) { return std::string(info.param.Name); });

TEST_F(OptimizeStep, LastGapOfTheVolume) {
  // Nothing lies behind the gap: no fit in either mode, then the skip; full optimization finds no
  // item at the gap's end.
  for (EngineAction action : {Fast, Full}) {
    SCOPED_TRACE(static_cast<int32_t>(action));
    posix::ResetHost();
    ASSERT_TRUE(Load(Head));
    OptimizePhase(&phase_->State, action);
    std::vector<std::string> expected = {"Looking for perfect-fit 100[900]", "No files fit the gap."};
    if (action == Full) expected.push_back("Don't know which file is at the end of the gap: 100[900]");
    for (const char* text :
         {"Looking for best-fit 100[900]", "No files fit the gap.", "Skipping gap, cannot fill: 100[900]"}) {
      expected.push_back(text);
    }
    EXPECT_EQ(hooks_.MessageTexts(5), expected);
    EXPECT_TRUE(volume_->Moves().empty());
  }
}

TEST_F(OptimizeStep, MessageLevels) {
  ASSERT_TRUE(Load(Head + "file \\four extents=110+4\nfile \\nine extents=114+9\nfile \\filler extents=123+877\n"));
  OptimizePhase(&phase_->State, Full);
  int skips = 0;
  int cannotMove = 0;
  for (const testsupport::RecordedMessage& said : hooks_.Messages) {
    if (said.Text.rfind("Skipping gap", 0) == 0) {
      skips++;
      EXPECT_EQ(said.Level, 2);
    }
    if (said.Text.rfind("Cannot move file away", 0) == 0) {
      cannotMove++;
      EXPECT_EQ(said.Level, 3) << "the enlarging step gives it at level 3";
      EXPECT_TRUE(said.HasItem);
    }
  }
  EXPECT_EQ(skips, 2);
  EXPECT_EQ(cannotMove, 2);
}

TEST_F(OptimizeStep, UnmovableItemBehindTheGap) {
  ASSERT_TRUE(Load(Head + "file \\blocker extents=110+7\nfile \\four extents=117+4\n"));
  phase_->Item(L"\\blocker")->Unmovable = 1;  // as an earlier step leaves it
  OptimizePhase(&phase_->State, Full);
  EXPECT_EQ(volume_->RunsText(L"\\four"), "100+4");
  EXPECT_EQ(volume_->RunsText(L"\\blocker"), "110+7");
  EXPECT_EQ(StepMessages(),
            (std::vector<std::string>{
                "Cannot enlarge gap at 100[10] because of unmovable data.", "Skipping gap, cannot fill: 104[6]",
                "Don't know which file is at the end of the gap: 117[883]", "Skipping gap, cannot fill: 117[883]"}));
  EXPECT_TRUE(AllMovesAccepted());
}

TEST_F(OptimizeStep, FiveFailuresAreFiveRequests) {
  ASSERT_TRUE(Load(Head +
                   "file \\f1 extents=110+10 nomove\nfile \\f2 extents=120+10 nomove\n"
                   "file \\f3 extents=130+10 nomove\nfile \\f4 extents=140+10 nomove\n"
                   "file \\f5 extents=150+10 nomove\nfile \\good extents=168+8\nfile \\f6 extents=176+8 nomove\n"));
  OptimizePhase(&phase_->State, Fast);
  // From the top down: f5 to f1 at the first gap, then f6 and good at the second.
  std::vector<uint64_t> targets;
  std::vector<bool> accepted;
  for (const posix::MemoryMoveRecord& move : volume_->Moves()) {
    targets.push_back(move.Lcn);
    accepted.push_back(move.Result == 0);
  }
  EXPECT_EQ(targets, (std::vector<uint64_t>{100, 100, 100, 100, 100, 160, 160}));
  EXPECT_EQ(accepted, (std::vector<bool>{false, false, false, false, false, false, true}));
  EXPECT_EQ(phase_->Item(L"\\f1")->Unmovable, 1);
  EXPECT_EQ(phase_->Item(L"\\good")->Unmovable, 0);
}

TEST_F(OptimizeStep, StopDuringTheFillStep) {
  // The move of 7 lands in two pieces and is put together again; the stop asked for meanwhile is
  // seen before the next fill step: one skip message, then the end.
  ASSERT_TRUE(Load(Head + "file \\seven extents=110+7 split=1\n"
                          "file \\five extents=117+5\n"
                          "file \\three extents=122+3\n"));
  hooks_.OnMessage = [](int32_t, const char* text) {
    if (std::string(text).find("trying alternative method") != std::string::npos) RunState = RunStateStopRequested;
  };
  OptimizePhase(&phase_->State, Fast);
  EXPECT_EQ(volume_->RunsText(L"\\seven"), "100+7");
  EXPECT_EQ(volume_->RunsText(L"\\three"), "122+3");
  EXPECT_EQ(StepMessages(), (std::vector<std::string>{"Windows could not move the file, trying alternative method.",
                                                      "Skipping gap, cannot fill: 107[3]"}));
}

// A clock that moves on by a fixed step at every reading.
int64_t ClockNow = 0;
int64_t ClockStep = 0;
int64_t SteppingNow() {
  ClockNow += ClockStep;
  return ClockNow;
}
void NoSleep(uint32_t) {}
const EngineClock SteppingClock = {SteppingNow, NoSleep};

TEST_F(OptimizeStep, OutOfTimeFallsBackToBestFit) {
  ASSERT_TRUE(Load(SevenFiveThree));
  ClockNow = 1000000;
  ClockStep = 1000;  // past the 500 ms deadline at the first partial fit
  SetEngineClock(&SteppingClock);
  OptimizePhase(&phase_->State, Fast);
  SetEngineClock(nullptr);
  for (const auto& [path, runs] : SevenFiveThreeDone) EXPECT_EQ(volume_->RunsText(Wide(path)), runs) << path;
  std::vector<std::string> texts = hooks_.MessageTexts(5);
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 5),
            (std::vector<std::string>{"Looking for perfect-fit 100[10]", "Partial fit: 110[7]", "Out of time.",
                                      "Looking for best-fit 100[10]", "Returning best fit: 110[7]"}));
  EXPECT_EQ(Count("Out of time."), 1);
}

TEST_F(OptimizeStep, OutOfDepthThenTheRestFillsExactly) {
  // Sizes 102 down to 1 behind a gap of their sum: an exact set needs 102 levels, one more than
  // the limit allows. The search runs out of depth and then shows that no other set fills the gap,
  // without waiting for the clock; best fit moves 102, and the remaining 101 items fill the rest of
  // the gap exactly.
  std::string fixture = "volume clusters=20000\nfile \\low extents=0+100\n";
  uint64_t sum = 0;
  for (uint64_t size = 102; size >= 1; size--) sum += size;
  uint64_t lcn = 100 + sum;
  for (uint64_t size = 102; size >= 1; size--) {
    fixture +=
        "file \\s" + std::to_string(size) + " extents=" + std::to_string(lcn) + "+" + std::to_string(size) + "\n";
    lcn += size;
  }
  ASSERT_TRUE(Load(fixture));
  ClockNow = 1000000;
  ClockStep = 1;
  SetEngineClock(&SteppingClock);
  OptimizePhase(&phase_->State, Fast);
  SetEngineClock(nullptr);
  EXPECT_GT(Count("Out of depth."), 0);
  EXPECT_EQ(Count("Out of time."), 0);
  EXPECT_EQ(Count("Gap-fitting searches cut short: 0 out of time, 1 out of depth"), 1);
  uint64_t expected = 100;
  for (uint64_t size = 102; size >= 1; size--) {
    EXPECT_EQ(volume_->RunsText(L"\\s" + std::to_wstring(size)), std::to_string(expected) + "+" + std::to_string(size));
    expected += size;
  }
  EXPECT_TRUE(AllMovesAccepted());
}

TEST_F(OptimizeStep, FragmentedItemBehindTheGapFreesOnlyItsPiece) {
  // The item behind the gap lies in two runs; moving it away frees 2 clusters behind the gap, not 6.
  ASSERT_TRUE(Load(Head + "file \\split extents=110+2,300+4\n"
                          "file \\seven extents=112+7\n"
                          "file \\eleven extents=119+11\n"));
  OptimizePhase(&phase_->State, Full);
  std::vector<std::string> texts = hooks_.MessageTexts(5);
  auto enlarged = std::find(texts.begin(), texts.end(), "Enlarging gap 100[10] by moving 110[6]");
  ASSERT_NE(enlarged, texts.end());
  auto next = std::find_if(enlarged, texts.end(), [](const std::string& t) { return t.rfind("Looking for", 0) == 0; });
  ASSERT_NE(next, texts.end());
  EXPECT_EQ(*next, "Looking for perfect-fit 100[12]");
  EXPECT_TRUE(AllMovesAccepted());
  for (const char* path : {"\\split", "\\seven", "\\eleven"}) {
    EXPECT_EQ(volume_->RunsText(Wide(path)).find(','), std::string::npos)
        << path << " " << volume_->RunsText(Wide(path));
  }
}

TEST_F(OptimizeStep, FragmentedItemReachingIntoTheGapEndIsMovedUp) {
  // The item holding the gap's end begins below the gap. Searching room from its first cluster
  // would hand back the gap itself; it goes further up instead and every request is accepted.
  ASSERT_TRUE(
      Load("volume clusters=1000\n"
           "file \\low extents=0+50\n"
           "file \\split extents=50+2,110+4\n"
           "file \\low2 extents=52+48\n"
           "file \\seven extents=114+7\n"
           "file \\five extents=121+5\n"));
  OptimizePhase(&phase_->State, Full);
  EXPECT_TRUE(AllMovesAccepted());
  std::vector<std::string> texts = hooks_.MessageTexts(3);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Enlarging gap 100[10] by moving 50[6]"), texts.end());
  for (const char* path : {"\\split", "\\seven", "\\five"}) {
    const std::string runs = volume_->RunsText(Wide(path));
    EXPECT_EQ(runs.find(','), std::string::npos) << path << " " << runs;
    EXPECT_GE(std::stoull(runs), 100u) << path << " " << runs;
  }
  for (ItemRecord* item = MinItem(phase_->State.ItemsByLcn); item; item = NextItem(item)) {
    EXPECT_EQ(item->Unmovable, 0);
  }
}

TEST_F(OptimizeStep, ItemPutInsideTheGapStartsTheGapOver) {
  // The file system puts the item behind the gap at the start of the gap instead of higher up. The
  // gap has not grown: it is found afresh, and nothing is asked to move onto used clusters.
  ASSERT_TRUE(Load(Head + "file \\four extents=110+4 elsewhere=1\n"
                          "file \\nine extents=114+9\n"
                          "file \\five extents=123+5\n"));
  OptimizePhase(&phase_->State, Full);
  EXPECT_TRUE(AllMovesAccepted());
  EXPECT_EQ(volume_->RunsText(L"\\four"), "100+4");
  EXPECT_EQ(volume_->RunsText(L"\\nine"), "104+9");
  EXPECT_EQ(volume_->RunsText(L"\\five"), "113+5");
  for (ItemRecord* item = MinItem(phase_->State.ItemsByLcn); item; item = NextItem(item)) {
    EXPECT_EQ(item->Unmovable, 0);
  }
}

TEST_F(OptimizeStep, EmptyTreeEndsAtOnce) {
  ASSERT_TRUE(Load("volume clusters=1000\nused 0-99\n"));
  const uint32_t reads = volume_->BitmapReads();
  OptimizePhase(&phase_->State, Full);
  EXPECT_EQ(volume_->BitmapReads(), reads);
  EXPECT_TRUE(hooks_.Messages.empty());
}

}  // namespace
