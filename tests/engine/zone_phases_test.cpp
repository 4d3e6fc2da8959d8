// SPDX-License-Identifier: GPL-2.0-or-later
// Steps 2 to 4 on small memory volumes: old files out of the low area, items out of the MFT zones,
// directories packed at the start of the volume.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/front_end.h"
#include "engine/phases.h"
#include "platform/posix/drives.h"
#include "tests/support/engine_words.h"
#include "tests/support/memory_host.h"
#include "tests/support/phase_state.h"
#include "tests/support/recording_hooks.h"

namespace {

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

enum class Step { FreeSpace, MftZone, Directories };

struct ZoneCase {
  const char* Name;
  Step Which;
  const char* Fixture;
  uint64_t Top;                                           // FreeSpaceTop for the step
  std::vector<std::pair<const char*, const char*>> Runs;  // path, runs afterwards
  std::vector<std::string> Messages;                      // of levels 0 to 3, in order
  int BitmapReads;                                        // during the step; -1: not checked
  uint64_t WorkTotal;                                     // StepWorkTotal afterwards
};

void PrintTo(const ZoneCase& c, std::ostream* out) { *out << c.Name; }

class ZonePhases : public ::testing::TestWithParam<ZoneCase> {
 protected:
  void SetUp() override { posix::ResetHost(); }
  void TearDown() override {
    phase_.reset();
    posix::ResetHost();
  }

  bool Load(const std::string& fixture, uint64_t top) {
    volume_ = testsupport::MountMemory(L'C', fixture);
    if (!volume_) return false;
    RunState = RunStateRunning;  // the analysis stops at once otherwise
    phase_ = std::make_unique<testsupport::PhaseState>();
    phase_->State.FreeSpaceTop = top;
    // As the phase report leaves them before every step.
    phase_->State.StepWorkTotal = 0;
    phase_->State.StepWorkDone = 0;
    hooks_.Clear();
    return phase_->Ready();
  }

  void RunStep(Step which) {
    if (which == Step::FreeSpace) FreeSpacePhase(&phase_->State);
    if (which == Step::MftZone) MftZonePhase(&phase_->State);
    if (which == Step::Directories) DirectoriesPhase(&phase_->State);
  }

  // The step's own messages up to level 3; the error texts of refused moves ("[5] ...") are left out.
  std::vector<std::string> StepMessages() const {
    std::vector<std::string> out;
    for (const std::string& text : hooks_.MessageTexts(3)) {
      if (!text.empty() && text[0] != '[') out.push_back(text);
    }
    return out;
  }

  testsupport::EngineWords words_{6};
  testsupport::RecordingHooks hooks_;
  std::shared_ptr<posix::MemoryVolume> volume_;
  std::unique_ptr<testsupport::PhaseState> phase_;
};

TEST_P(ZonePhases, MovesWhatTheStepChooses) {
  const ZoneCase& c = GetParam();
  ASSERT_TRUE(Load(c.Fixture, c.Top));
  const uint32_t reads = volume_->BitmapReads();
  RunStep(c.Which);
  for (const auto& [path, runs] : c.Runs) EXPECT_EQ(volume_->RunsText(Wide(path)), runs) << path;
  EXPECT_EQ(StepMessages(), c.Messages);
  if (c.BitmapReads >= 0) {
    EXPECT_EQ(volume_->BitmapReads() - reads, static_cast<uint32_t>(c.BitmapReads));
  }
  EXPECT_EQ(phase_->State.StepWorkTotal, c.WorkTotal);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ZonePhases,
    ::testing::Values(
        // Written 23 hours ago is not old enough; 25 hours ago is.
        ZoneCase{"FreeSpaceOneDay",
                 Step::FreeSpace,
                 "volume clusters=1000\n"
                 "used 0-9 15-19 25-99\n"
                 "file \\old extents=10+5 written=-25h\n"
                 "file \\recent extents=20+5 written=-23h\n",
                 100,
                 {{"\\old", "100+5"}, {"\\recent", "20+5"}},
                 {},
                 -1,
                 5},
        // Three old files go one behind the other into the one gap found for the first.
        ZoneCase{"FreeSpaceThreeFilesOneSearch",
                 Step::FreeSpace,
                 "volume clusters=1000\n"
                 "file \\a extents=0+10\n"
                 "file \\b extents=10+20\n"
                 "file \\c extents=30+30\n"
                 "used 60-149 250-999\n",
                 100,
                 {{"\\a", "150+10"}, {"\\b", "160+20"}, {"\\c", "180+30"}},
                 {},
                 1,
                 60},
        // No gap above the top holds the first file; the next, smaller one still finds room.
        ZoneCase{"FreeSpaceNoGapForOne",
                 Step::FreeSpace,
                 "volume clusters=1000\n"
                 "used 0-9 30-39 50-984\n"
                 "file \\big extents=10+20\n"
                 "file \\small extents=40+10\n",
                 100,
                 {{"\\big", "10+20"}, {"\\small", "985+10"}},
                 {"Cannot move file away because no gap is big enough: 10[20]"},
                 -1,
                 30},
        // Directories stay below the top whatever their age; so do unreadable or new files.
        ZoneCase{"FreeSpaceLeavesDirectories",
                 Step::FreeSpace,
                 "volume clusters=1000\n"
                 "used 0-9 14-99\n"
                 "dir \\folder extents=10+4\n",
                 100,
                 {{"\\folder", "10+4"}},
                 {},
                 0,
                 0},
        // A directory and a file that begin in the MFT zone leave it, each with its own search;
        // a file that begins just before the zone and runs into it stays.
        ZoneCase{"MftZoneMovesWhatBeginsInside",
                 Step::MftZone,
                 "volume clusters=1000\n"
                 "ntfs mft-start=900 mft-valid=40960 mft-zone-start=200 mft-zone-end=300 mirror=950\n"
                 "used 0-99 215-249 255-899\n"
                 "file \\edge extents=195+10\n"
                 "dir \\inside extents=210+4\n"
                 "file \\also extents=250+5\n",
                 100,
                 {{"\\edge", "195+10"}, {"\\inside", "100+4"}, {"\\also", "104+5"}},
                 {},
                 2,
                 9},
        // Without zones there is nothing to do.
        ZoneCase{"MftZoneWithoutZones",
                 Step::MftZone,
                 "volume clusters=1000\n"
                 "used 0-99\n"
                 "file \\f extents=210+4\n",
                 100,
                 {{"\\f", "210+4"}},
                 {},
                 0,
                 0},
        // 8 first, then the 2 left over are less than the smallest directory (3): skipped without a
        // scan. The later holes take 5 and 3; the last hole has nothing behind it and ends the step.
        ZoneCase{"DirectoriesEightFiveThree",
                 Step::Directories,
                 "volume clusters=1000\n"
                 "file \\a extents=10+20\n"
                 "dir \\d8 extents=30+8\n"
                 "file \\b extents=38+12\n"
                 "dir \\d5 extents=50+5\n"
                 "file \\c extents=55+15\n"
                 "dir \\d3 extents=70+3\n"
                 "file \\e extents=73+27\n"
                 "used 100-999\n",
                 100,
                 {{"\\d8", "0+8"}, {"\\d5", "30+5"}, {"\\d3", "35+3"}},
                 {"Skipping gap, cannot fill: 8[2]"},
                 -1,
                 16},
        // The first gap lies at the top: nothing moves.
        ZoneCase{"DirectoriesStopAtTheTop",
                 Step::Directories,
                 "volume clusters=1000\n"
                 "used 0-99\n"
                 "dir \\high extents=500+4\n",
                 100,
                 {{"\\high", "500+4"}},
                 {},
                 1,
                 4},
        // Five refused moves in a row give the gap up; the sixth directory is never tried there.
        // Each gap step sets the total to what is done (the refused 20) plus all 21 behind.
        ZoneCase{"DirectoriesFiveFailures",
                 Step::Directories,
                 "volume clusters=1000\n"
                 "dir \\d1 extents=10+1\n"
                 "dir \\d2 extents=11+2 nomove\n"
                 "dir \\d3 extents=13+3 nomove\n"
                 "dir \\d4 extents=16+4 nomove\n"
                 "dir \\d5 extents=20+5 nomove\n"
                 "dir \\d6 extents=25+6 nomove\n"
                 "used 31-999\n",
                 100,
                 {{"\\d1", "10+1"}, {"\\d6", "25+6"}},
                 {"Skipping gap, cannot fill: 0[10]"},
                 -1,
                 41}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) { return std::string(info.param.Name); });

TEST_F(ZonePhases, FreeSpaceMessageNamesTheItemAtLevelTwo) {
  ASSERT_TRUE(Load("volume clusters=1000\nused 0-9 30-999\nfile \\big extents=10+20\n", 100));
  FreeSpacePhase(&phase_->State);
  ASSERT_EQ(hooks_.Messages.size(), 1u);
  EXPECT_EQ(hooks_.Messages[0].Level, 2);
  EXPECT_TRUE(hooks_.Messages[0].HasItem);
  EXPECT_EQ(hooks_.Messages[0].ItemPath, L"C:\\big");
}

TEST_F(ZonePhases, DirectoriesFiveFailuresTryEachOnceAndMarkThem) {
  ASSERT_TRUE(
      Load("volume clusters=1000\n"
           "dir \\d1 extents=10+1\n"
           "dir \\d2 extents=11+2 nomove\n"
           "dir \\d3 extents=13+3 nomove\n"
           "dir \\d4 extents=16+4 nomove\n"
           "dir \\d5 extents=20+5 nomove\n"
           "dir \\d6 extents=25+6 nomove\n"
           "used 31-999\n",
           100));
  DirectoriesPhase(&phase_->State);
  // Largest first, each refused once, all to the gap's start.
  std::vector<posix::MemoryMoveRecord> moves = volume_->Moves();
  ASSERT_EQ(moves.size(), 5u);
  for (size_t i = 0; i < moves.size(); i++) {
    EXPECT_EQ(moves[i].Lcn, 0u);
    EXPECT_EQ(moves[i].Count, 6u - i);
    EXPECT_NE(moves[i].Result, 0u);
  }
  for (const wchar_t* path : {L"\\d2", L"\\d3", L"\\d4", L"\\d5", L"\\d6"}) {
    ASSERT_NE(phase_->Item(path), nullptr);
    EXPECT_EQ(phase_->Item(path)->Unmovable, 1) << "refused once, never again";
  }
  EXPECT_EQ(phase_->Item(L"\\d1")->Unmovable, 0);
}

// A stop asked for while a directory moves: the move completes, the rest of the gap is skipped
// with one message, and the step ends at its next gap step.
TEST_F(ZonePhases, DirectoriesStopDuringTheFillStep) {
  ASSERT_TRUE(
      Load("volume clusters=1000\n"
           "file \\a extents=10+20\n"
           "dir \\d8 extents=30+8 split=1\n"
           "dir \\d1 extents=38+1\n"
           "used 39-899\n",
           100));
  hooks_.OnMessage = [](int32_t, const char* text) {
    if (std::string(text).find("trying alternative method") != std::string::npos) RunState = RunStateStopRequested;
  };
  DirectoriesPhase(&phase_->State);
  EXPECT_EQ(volume_->RunsText(L"\\d8"), "0+8");
  EXPECT_EQ(volume_->RunsText(L"\\d1"), "38+1");
  EXPECT_EQ(StepMessages(), (std::vector<std::string>{"Windows could not move the file, trying alternative method.",
                                                      "Skipping gap, cannot fill: 8[2]"}));
}

}  // namespace
