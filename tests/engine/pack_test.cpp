// SPDX-License-Identifier: GPL-2.0-or-later
// The packing step on small memory volumes: the gaps close with whole items from beyond the packed
// end, else from anywhere behind them, directories first in the area kept for them; an item that
// cannot move stays, a stop is honoured, and no item moves more than once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "engine/phases.h"
#include "platform/posix/drives.h"
#include "tests/support/memory_host.h"
#include "tests/support/phase_state.h"
#include "tests/support/recording_hooks.h"

namespace {

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Clusters 0 to 99 lie under one file, and FreeSpaceTop is 100.
const std::string Head = "volume clusters=1000\nfile \\low extents=0+100\n";

struct PackCase {
  const char* Name;
  std::string Fixture;
  std::vector<std::pair<const char*, const char*>> Runs;  // path, runs afterwards
  uint64_t MovedClusters;
  const wchar_t* OpenFails = nullptr;  // an item that opens for the analysis only
};

void PrintTo(const PackCase& c, std::ostream* out) { *out << c.Name; }

class PackTable : public ::testing::TestWithParam<PackCase> {
 protected:
  void SetUp() override {
    posix::ResetHost();
    savedLevel_ = DebugLevel.load();
    DebugLevel = 6;
  }
  void TearDown() override {
    phase_.reset();
    posix::ResetHost();
    RunState = RunStateIdle;
    DebugLevel = savedLevel_;
  }

  std::shared_ptr<posix::MemoryVolume> volume_;
  std::unique_ptr<testsupport::PhaseState> phase_;
  testsupport::RecordingHooks hooks_;
  int32_t savedLevel_ = 0;
};

TEST_P(PackTable, EndsWithTheFreeSpaceInOneRun) {
  const PackCase& c = GetParam();
  volume_ = testsupport::MountMemory(L'C', c.Fixture);
  ASSERT_TRUE(volume_);
  RunState = RunStateRunning;
  phase_ = std::make_unique<testsupport::PhaseState>();
  phase_->State.FreeSpaceTop = 100;
  ASSERT_TRUE(phase_->Ready());
  if (c.OpenFails) {
    posix::MemoryItemFaults faults;
    faults.OpenError = ERROR_ACCESS_DENIED;
    ASSERT_TRUE(volume_->SetItemFaults(c.OpenFails, faults));
  }
  hooks_.Clear();
  PackPhase(&phase_->State);

  for (const auto& [path, runs] : c.Runs) EXPECT_EQ(volume_->RunsText(Wide(path)), runs) << path;
  std::map<std::wstring, int> moves;
  uint64_t moved = 0;
  for (const testsupport::RecordedMove& move : hooks_.Moves) {
    moves[move.ItemPath]++;
    moved += move.Clusters;
  }
  for (const auto& [path, count] : moves) {
    EXPECT_EQ(count, 1) << std::string(path.begin(), path.end());
    // Whole items into one free run: what was in one piece stays so.
    EXPECT_EQ(volume_->RunsText(path.substr(2)).find(','), std::string::npos) << std::string(path.begin(), path.end());
  }
  if (c.OpenFails) {
    EXPECT_EQ(moves.count(std::wstring(L"C:") + c.OpenFails), 0u);
  }
  EXPECT_EQ(moved, c.MovedClusters);
  const std::vector<std::string> said = hooks_.MessageTexts(2);
  EXPECT_NE(std::find(said.begin(), said.end(), "Packing moved " + std::to_string(c.MovedClusters) + " clusters"),
            said.end());
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, PackTable,
    ::testing::Values(
        // 6 + 4 from beyond the packed end (160) fill the 10-cluster gap exactly.
        PackCase{"ExactFromBeyond",
                 Head + "file \\a extents=100+20\nfile \\b extents=130+30\nfile \\c extents=160+6\n"
                        "file \\d extents=166+4\n",
                 {{"\\c", "120+6"}, {"\\d", "126+4"}, {"\\b", "130+30"}},
                 10},
        // Nothing behind the 3-cluster gap fits it: the gap is left, and no item moves up to make
        // room for it.
        PackCase{"LeavesAGapNothingFits",
                 Head + "file \\a extents=100+20\nfile \\b extents=123+10\nfile \\c extents=135+5\n",
                 {{"\\b", "123+10"}, {"\\c", "135+5"}},
                 0},
        // Beyond the packed end (153) lie the 7 and 3 clusters of the 6 that begins below it: the
        // 7 goes as the largest that fits, and the 6 stays whole where it is.
        PackCase{"LargestFromBeyondWhenNoneIsExact",
                 Head + "file \\a extents=100+20\nfile \\b extents=130+20\nfile \\c extents=150+6\n"
                        "file \\d extents=156+7\n",
                 {{"\\d", "120+7"}, {"\\c", "150+6"}},
                 7},
        // The 4 from beyond the packed end (139) leaves 2 clusters that nothing from there fills:
        // the highest 2 behind the gap does, and its place, merged with the free cluster after it,
        // takes the 3 from beyond.
        PackCase{"ExactFromAnywhereThenFromBeyond",
                 Head + "file \\a extents=100+20\nfile \\c extents=126+2\nfile \\d extents=129+10\n"
                        "file \\f extents=139+4\nfile \\e extents=143+3\n",
                 {{"\\f", "120+4"}, {"\\c", "124+2"}, {"\\e", "126+3"}, {"\\d", "129+10"}},
                 9},
        // In the area kept for directories (below 100) a directory of the gap's size goes before a
        // file of that size that lies higher; the file closes the gap the directory left.
        PackCase{"DirectoriesFirstBelowFreeSpaceTop",
                 "volume clusters=1000\nfile \\low extents=0+40\nfile \\mid extents=50+50\n"
                 "dir \\d extents=100+10\nfile \\f extents=110+10\n",
                 {{"\\d", "40+10"}, {"\\f", "100+10"}},
                 20},
        // The free run that holds FreeSpaceTop begins below it: packing starts at the start of the
        // volume, so the item beyond the packed end (125) goes to the run's start.
        PackCase{"AGapAcrossFreeSpaceTop",
                 "volume clusters=1000\nfile \\low extents=0+95\nfile \\a extents=110+20\n"
                 "file \\b extents=130+10\n",
                 {{"\\b", "95+10"}, {"\\a", "110+20"}},
                 10},
        // The exact filling from beyond the packed end (132) cannot be opened: it stays, the 2 from
        // beyond goes instead and the 4 behind the gap fills its rest.
        PackCase{"AnItemThatCannotMoveStays",
                 Head + "file \\a extents=100+20\nfile \\c extents=126+4\nfile \\e extents=136+2\n"
                        "file \\stuck extents=140+6\n",
                 {{"\\stuck", "140+6"}, {"\\e", "120+2"}, {"\\c", "122+4"}},
                 6,
                 L"\\stuck"}),
    [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.Name); });

// A stop asked for while the first gap is filled ends the step after that move.
class PackStop : public PackTable {};

TEST_F(PackStop, EndsAfterTheMoveInHand) {
  volume_ = testsupport::MountMemory(L'C', Head +
                                               "file \\a extents=100+20\nfile \\b extents=130+30\n"
                                               "file \\c extents=160+6\nfile \\d extents=166+4\n");
  ASSERT_TRUE(volume_);
  RunState = RunStateRunning;
  phase_ = std::make_unique<testsupport::PhaseState>();
  phase_->State.FreeSpaceTop = 100;
  ASSERT_TRUE(phase_->Ready());
  hooks_.Clear();
  hooks_.OnMessage = [](int32_t, const char* text) {
    if (std::string(text).find("Returning perfect fit") != std::string::npos) RunState = RunStateStopRequested;
  };
  PackPhase(&phase_->State);
  hooks_.OnMessage = nullptr;
  ASSERT_EQ(hooks_.Moves.size(), 1u);
  EXPECT_EQ(volume_->RunsText(L"\\c"), "120+6");
  EXPECT_EQ(volume_->RunsText(L"\\d"), "166+4");
  EXPECT_TRUE(hooks_.HasMessage("Packing moved 6 clusters", 2));
}

}  // namespace
