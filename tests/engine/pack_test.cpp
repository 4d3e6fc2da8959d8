// SPDX-License-Identifier: GPL-2.0-or-later
// The packing step on small memory volumes: the gaps above FreeSpaceTop close with whole items from
// beyond the packed end, the item behind a gap slides down or is lifted out of the way, and no item
// moves more than twice.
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
  for (const auto& [path, count] : moves) EXPECT_LE(count, 2) << std::string(path.begin(), path.end());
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
        // Nothing beyond 135 fits the 3-cluster gap and the 10 behind it is larger: it is lifted,
        // and the merged gap of 15 takes it back with the 5.
        PackCase{"LiftsTheItemBehind",
                 Head + "file \\a extents=100+20\nfile \\b extents=123+10\nfile \\c extents=135+5\n",
                 {{"\\b", "120+10"}, {"\\c", "130+5"}},
                 25},
        // The 5 behind the gap fits it and slides down; the 30 that reaches beyond the packed end
        // (155) is lifted once and comes down once.
        PackCase{"SlidesThenLifts",
                 Head + "file \\a extents=100+20\nfile \\b extents=130+5\nfile \\c extents=135+30\n",
                 {{"\\b", "120+5"}, {"\\c", "125+30"}},
                 65},
        // The free run that holds FreeSpaceTop begins below it, where the gap search does not
        // look: packing starts at FreeSpaceTop all the same.
        PackCase{"AGapAcrossFreeSpaceTop",
                 "volume clusters=1000\nfile \\low extents=0+95\nfile \\a extents=110+20\n"
                 "file \\b extents=130+10\n",
                 {{"\\b", "100+10"}, {"\\a", "110+20"}},
                 10},
        // An item that cannot be opened stays where it is: the gap behind it is closed, the one in
        // front of it cannot be.
        PackCase{"AnItemThatCannotMoveStays",
                 Head + "file \\a extents=100+20\nfile \\stuck extents=124+6\nfile \\c extents=140+4\n",
                 {{"\\stuck", "124+6"}, {"\\c", "120+4"}},
                 4,
                 L"\\stuck"}),
    [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.Name); });

}  // namespace
