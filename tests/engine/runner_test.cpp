// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/front_end.h"
#include "platform/posix/drives.h"
#include "tests/support/engine_words.h"
#include "tests/support/memory_host.h"
#include "tests/support/recording_hooks.h"

namespace {

using testsupport::MountMemory;
using testsupport::MountMemoryFolder;

// Nothing fragmented and nothing to close up, so that every step has little to do.
const char* const Plain = R"(volume clusters=4096
dir \docs extents=0+1
file \docs\a.txt extents=1+10
file \b.txt extents=11+5
)";

// The two cluster sizes differ on purpose, which shows the one the engine uses: with 4096 bytes
// the valid MFT data would be 100 clusters long, with 2048 it is 200.
const char* const Ntfs = R"(volume clusters=100000 bytes-per-cluster=4096
ntfs mft-start=1200 mft-valid=409600 mft-zone-start=1300 mft-zone-end=2000 mirror=50000 bytes-per-cluster=2048
meta $Mft extents=1200+100
file \a.txt extents=3000+10
)";

// A volume without NTFS data, of 512-byte clusters.
const char* const Fat = R"(volume clusters=2000 bytes-per-cluster=512 fs=FAT32
dir \DCIM extents=0+1
file \DCIM\a.jpg extents=1+4
file \DCIM\b.jpg extents=5+4
)";

// Each test starts and ends with a host without drives and records what the engine tells its front
// end. The tests mount text fixtures, call RunEngine and then compare the recorded statuses,
// headlines and messages.
class RunnerTest : public testing::Test {
 protected:
  RunnerTest() { posix::ResetHost(); }
  ~RunnerTest() override { posix::ResetHost(); }

  // Headlines and messages up to a level, without the map wipes of the redraws.
  std::vector<std::string> Transcript(int32_t level) const {
    std::vector<std::string> lines;
    for (const std::string& line : hooks_.Transcript(level)) {
      // A redraw clears the headline, which is recorded as this line. Keeping it would tie every
      // expected transcript to the number of redraws.
      if (line != "H: <none>") lines.push_back(line);
    }
    return lines;
  }

  // Matches the level exactly, unlike Transcript, which takes a level as an upper limit.
  bool HasMessageStarting(const std::string& prefix, int32_t level) const {
    for (const auto& message : hooks_.Messages) {
      if (message.Level == level && message.Text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // There must be at least one status, so tests of runs that may report none check that first.
  const testsupport::RecordedStatus& Last() const { return hooks_.Statuses.back(); }

  testsupport::EngineWords words_{1};
  testsupport::RecordingHooks hooks_;
};

// A volume is followed by the volumes mounted in its folders before the walk goes on to the next
// drive letter. The CD-ROM drive gets its headline but no run, so only two pairs of phases are
// reported.
TEST_F(RunnerTest, WalksEveryDiskAndTheVolumesMountedInItsFolders) {
  MountMemory(L'C', std::string(Plain) + "dir \\mnt\ndir \\mnt\\data\n");
  ASSERT_EQ(posix::AddDrive(L'D', DRIVE_CDROM, true, nullptr), 0u);
  MountMemoryFolder(L"C:\\mnt\\data\\", Plain);
  RunEngine(nullptr, EngineAction::Analyze, 100);
  EXPECT_EQ(Transcript(1), (std::vector<std::string>{
                               "H: Analyzing disk 'C:\\'",
                               "H: Starting defragmenter for 'C:\\'",
                               "H: Analyzing disk 'C:\\mnt\\data\\'",
                               "H: Starting defragmenter for 'C:\\mnt\\data\\'",
                               "H: Analyzing disk 'D:\\'",
                               "M1: Ignoring disk 'D:\\' because it is a removable disk.",
                               "H: Finished.",
                           }));
  EXPECT_EQ(hooks_.Steps(), (std::vector<int32_t>{1, 7, 1, 7}));
  ASSERT_EQ(hooks_.Statuses.size(), 4u);
  // The final status of each run is at index 1 and 3. Mount points are reported without the
  // trailing backslash that the disk headlines have.
  EXPECT_EQ(hooks_.Statuses[1].MountPoint, L"C:");
  EXPECT_EQ(hooks_.Statuses[3].MountPoint, L"C:\\mnt\\data");
  // The mounted volume's items are counted with its own run only.
  EXPECT_EQ(hooks_.Statuses[1].Figures.FilesAnalyzed, 2u);
  EXPECT_EQ(hooks_.Statuses[3].Figures.FilesAnalyzed, 2u);
  // The engine has to leave the word idle however a run ends, or the next run would not start
  // clean.
  EXPECT_EQ(RunState.load(), RunStateIdle);
}

// No drive is an empty list, not a list that could not be had.
TEST_F(RunnerTest, AMachineWithoutDrivesEndsTheWalkWithoutAFailure) {
  RunEngine(nullptr, EngineAction::Analyze, 100);
  // Taken up to level 6 so that an error message at any of these levels would show up here as an
  // extra line.
  EXPECT_EQ(Transcript(6), std::vector<std::string>{"H: Finished."});
  EXPECT_EQ(RunState.load(), RunStateIdle);
}

// Each volume is the parent of the next one, so the search for mount points has to be repeated
// within a volume that was itself found that way. The exact list also shows that none is visited
// twice.
TEST_F(RunnerTest, MountPointsNestToAnyDepth) {
  MountMemory(L'C', std::string(Plain) + "dir \\mnt\\data\n");
  MountMemoryFolder(L"C:\\mnt\\data\\", std::string(Plain) + "dir \\deeper\n");
  MountMemoryFolder(L"C:\\mnt\\data\\deeper\\", Plain);
  RunEngine(L"", EngineAction::Analyze, 100);  // an empty path runs every disk
  std::vector<std::string> disks;
  for (const std::string& line : Transcript(1)) {
    if (line.rfind("H: Analyzing disk", 0) == 0) disks.push_back(line);
  }
  EXPECT_EQ(disks, (std::vector<std::string>{"H: Analyzing disk 'C:\\'", "H: Analyzing disk 'C:\\mnt\\data\\'",
                                             "H: Analyzing disk 'C:\\mnt\\data\\deeper\\'"}));
  // The closing headline belongs to the walk as a whole and comes once, after the deepest volume.
  EXPECT_EQ(Transcript(1).back(), "H: Finished.");
}

// Numbers outside the known actions are covered too: -1 only analyzes, like 0, and 9 goes through
// all the steps, like 2 to 4. Every action begins with step 1 and ends with step 7.
TEST_F(RunnerTest, EachActionReportsItsPhases) {
  struct Case {
    int32_t action;
    std::vector<int32_t> steps;
  };
  const Case cases[] = {
      {-1, {1, 7}},
      {0, {1, 7}},
      {1, {1, 5, 7}},
      {2, {1, 2, 3, 4, 5, 6, 7}},
      {3, {1, 2, 3, 4, 5, 6, 7}},
      {4, {1, 2, 3, 4, 5, 6, 7}},
      {9, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // An action may move clusters, so each case gets a newly mounted volume and an empty
    // recording.
    posix::ResetHost();
    MountMemory(L'C', Plain);
    hooks_.Clear();
    RunEngine(L"C:", static_cast<EngineAction>(c.action), 100);
    EXPECT_EQ(hooks_.Steps(), c.steps);
    // A named volume is no all-disks run: no disk headline and no closing "Finished." headline.
    EXPECT_EQ(Transcript(1), std::vector<std::string>{"H: Starting defragmenter for 'C:'"});
    EXPECT_EQ(RunState.load(), RunStateIdle);
  }
}

// Runs inside the engine's own status call, which places the stop at an exact point: step 2 has
// been reported and step 3 has not.
void StopAtFreeSpaceStep(const DefragState* state) {
  if (state->CurrentStep == 2) RunState.store(RunStateStopRequested);
}

// The phases go from 2 straight to 7, the one that carries the end report, and drive E: is not
// even announced. The headline that closes the walk still appears.
TEST_F(RunnerTest, AStopSkipsTheRemainingStepsAndDisksButGivesTheEndReport) {
  MountMemory(L'C', Plain);
  MountMemory(L'E', Plain);
  hooks_.OnStatus = StopAtFreeSpaceStep;
  RunEngine(nullptr, EngineAction::FullOptimize, 100);
  EXPECT_EQ(hooks_.Steps(), (std::vector<int32_t>{1, 2, 7}));
  ASSERT_FALSE(hooks_.Statuses.empty());
  // The 15 rows of a report without biggest items, plus one each for the biggest file and the
  // biggest directory of the fixture.
  EXPECT_EQ(Last().EndReport.size(), 17u);
  EXPECT_EQ(Transcript(1), (std::vector<std::string>{"H: Analyzing disk 'C:\\'", "H: Starting defragmenter for 'C:\\'",
                                                     "H: Finished."}));
  EXPECT_EQ(RunState.load(), RunStateIdle);
}

// A front end closed between two items stores the stop while no engine runs: the next run does
// nothing and leaves the word idle, and the run after it works again.
TEST_F(RunnerTest, AStopAskedBeforeTheRunIsNotLost) {
  MountMemory(L'C', Plain);
  // Covers a named volume and the walk over all disks. The casts give both entries the same type,
  // which the list needs because nullptr has a type of its own.
  for (const wchar_t* path : {static_cast<const wchar_t*>(L"C:"), static_cast<const wchar_t*>(nullptr)}) {
    hooks_.Clear();
    RunState.store(RunStateStopRequested);
    RunEngine(path, EngineAction::FullOptimize, 100);
    EXPECT_TRUE(hooks_.Steps().empty());
    // Not even the closing headline of a walk appears, because the stop is noticed before anything
    // is announced.
    EXPECT_TRUE(Transcript(1).empty());
    // The request is used up by the run it stopped. If it stayed, the analysis after the loop
    // would end at once as well.
    EXPECT_EQ(RunState.load(), RunStateIdle);
  }
  RunEngine(L"C:", EngineAction::Analyze, 100);
  EXPECT_EQ(hooks_.Steps(), (std::vector<int32_t>{1, 7}));
  EXPECT_EQ(RunState.load(), RunStateIdle);
}

// Asks for a stop when the second file's extents are read.
void StopAtSecondFile(int32_t, const char* text) {
  // Acts on the text of a progress message, the only sign the front end gets of a single file
  // being read. A change of that wording would keep the stop from being asked.
  if (std::strstr(text, "Getting cluster bitmap: C:\\b.txt")) RunState.store(RunStateStopRequested);
}

TEST_F(RunnerTest, AStopDuringTheAnalysisReportsWhatWasFound) {
  MountMemory(L'C', R"(volume clusters=4096
file \a.txt extents=0+10
file \b.txt extents=10+5
file \c.txt extents=20+5
)");
  // The hook waits for a detailed message, so the debug level is raised before the run.
  DebugLevel.store(4);
  hooks_.OnMessage = StopAtSecondFile;
  RunEngine(L"C:\\", EngineAction::FullOptimize, 100);
  // The steps between the analysis and the end are skipped although the action is a full
  // optimization.
  EXPECT_EQ(hooks_.Steps(), (std::vector<int32_t>{1, 7}));
  ASSERT_EQ(hooks_.Statuses.size(), 2u);
  EXPECT_EQ(Last().Figures.FilesAnalyzed, 2u);  // b.txt was the entry in hand
  // The sum is 10 + 5 for the first two files; the 5 clusters of c.txt were not reached.
  EXPECT_EQ(Last().Figures.ClustersAnalyzed, 15u);
  EXPECT_EQ(Last().BiggestFile, L"C:\\a.txt");
  EXPECT_TRUE(hooks_.HasMessage("FreeSpaceTop=40", 2));
}

TEST_F(RunnerTest, ReadsTheMftLayoutOfAnNtfsVolume) {
  MountMemory(L'C', Ntfs);
  DebugLevel.store(3);
  RunEngine(L"C:", EngineAction::Analyze, 100);
  // The NTFS data's cluster size wins; the MFT's length is 409600 / 2048 clusters, also for the mirror.
  const std::vector<std::string> expected = {
      "MftStartLcn=1200, MftZoneStart=1300, MftZoneEnd=2000, Mft2StartLcn=50000, MftValidDataLength=200",
      "Excludes[0].Start=1200, Excludes[0].End=1400",
      "Excludes[1].Start=1300, Excludes[1].End=2000",
      "Excludes[2].Start=50000, Excludes[2].End=50200",
  };
  // Picks the layout lines out of all messages by their first word and keeps their order, so the
  // comparison also fails on a missing or an extra line.
  std::vector<std::string> layout;
  for (const std::string& text : hooks_.MessageTexts(3)) {
    if (text.rfind("Mft", 0) == 0 || text.rfind("Excludes", 0) == 0) layout.push_back(text);
  }
  EXPECT_EQ(layout, expected);
  ASSERT_FALSE(hooks_.Statuses.empty());
  const DefragState& figures = Last().Figures;
  EXPECT_EQ(figures.BytesPerCluster, 2048u);
  // Only the size of a cluster is replaced by the NTFS data; the number of clusters remains that
  // of the volume.
  EXPECT_EQ(figures.TotalClusters, 100000u);
  // The mirror begins at 50000 and is given the 200 clusters of the MFT.
  EXPECT_EQ(figures.Excludes[2].End, 50200u);
  // The path C: is first turned into the volume's GUID name, and that name is what gets opened.
  EXPECT_TRUE(HasMessageStarting("Opening volume '\\\\?\\Volume{", 2));
}

// The zones must be known before the map is drawn, or they would be missing from it until a later
// redraw. The ranges are those of the three exclude zones, in the same order.
TEST_F(RunnerTest, TheMapIsRedrawnWithItsZonesBeforeTheFirstStep) {
  MountMemory(L'C', Ntfs);
  RunEngine(L"C:", EngineAction::Analyze, 100);
  // The calls up to the first status: the start headline, the wipe, then the paints of the redraw.
  std::vector<std::string> order;
  std::vector<testsupport::RecordedPaint> reserved;
  // Calls holds all kinds of calls in the order they came, while Index leads into the separate
  // list for each kind. Only this list can tell what happened before the first status.
  for (const testsupport::RecordedCall& call : hooks_.Calls) {
    if (call.Kind == testsupport::HookKind::Status) break;
    if (call.Kind == testsupport::HookKind::Headline) order.push_back(hooks_.Headlines[call.Index]);
    // Other colours are passed over, since a redraw may paint more than the zones.
    if (call.Kind == testsupport::HookKind::Paint && hooks_.Paints[call.Index].Color == 6) {
      reserved.push_back(hooks_.Paints[call.Index]);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Starting defragmenter for 'C:'", "<none>"}));
  ASSERT_EQ(reserved.size(), 3u);
  EXPECT_EQ(reserved[0].First, 1200u);
  EXPECT_EQ(reserved[0].End, 1400u);
  EXPECT_EQ(reserved[1].First, 1300u);
  EXPECT_EQ(reserved[1].End, 2000u);
  EXPECT_EQ(reserved[2].First, 50000u);
  EXPECT_EQ(reserved[2].End, 50200u);
}

TEST_F(RunnerTest, AVolumeWithoutNtfsDataTakesItsClusterSizeFromTheFreeSpaceCall) {
  // Files and masks are no directories to ask about: the volume's mount point answers instead.
  const wchar_t* const paths[] = {L"E:", L"E:\\", L"E:\\DCIM", L"E:\\DCIM\\", L"E:\\DCIM\\*.JPG", L"E:\\DCIM\\a.jpg"};
  for (const wchar_t* path : paths) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(path)));
    // Every path starts from a fresh host, so no answer can depend on the path tried before it.
    posix::ResetHost();
    MountMemory(L'E', Fat, DRIVE_REMOVABLE);
    hooks_.Clear();
    DebugLevel.store(3);
    RunEngine(path, EngineAction::Analyze, 100);
    for (const std::string& text : hooks_.MessageTexts(3)) {
      // A volume without NTFS data must not log a layout, not even one made of zeroes.
      EXPECT_NE(text.rfind("Mft", 0), 0u) << text;
      EXPECT_NE(text.rfind("Excludes", 0), 0u) << text;
    }
    ASSERT_EQ(hooks_.Steps(), (std::vector<int32_t>{1, 7}));
    const DefragState& figures = Last().Figures;
    EXPECT_EQ(figures.BytesPerCluster, 512u);
    // Empty zones keep the free-space count from leaving out clusters that no MFT occupies.
    for (const ExcludeZone& zone : figures.Excludes) {
      EXPECT_EQ(zone.Start, 0u);
      EXPECT_EQ(zone.End, 0u);
    }
    ASSERT_GE(Last().EndReport.size(), 2u);
    // The cluster size reaches the report as well: 2000 clusters of 512 bytes are 1024000 bytes.
    EXPECT_EQ(Last().EndReport[0], "- Total disk space: 1024000 bytes, 2000 clusters");
    EXPECT_EQ(Last().EndReport[1], "- Bytes per cluster: 512 bytes");
  }
  // The mask and the file do fail the free-space call themselves, so the fallback is what answered.
  ULARGE_INTEGER a, b, c;
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"E:\\DCIM\\*.JPG", &a, &b, &c));
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"E:\\DCIM\\a.jpg", &a, &b, &c));
}

// The filter belongs to the walk over all disks. A path given by name is an explicit choice and
// runs even on a removable, read-only or network drive.
TEST_F(RunnerTest, RemovableAndReadOnlyDisksAreSkippedUnlessNamed) {
  MountMemory(L'C', Plain);
  MountMemory(L'E', Plain, DRIVE_REMOVABLE);
  // The last argument makes this fixed disk read-only, so it is turned away for that reason and
  // not for its type.
  MountMemory(L'F', Plain, DRIVE_FIXED, 1);
  MountMemory(L'G', Plain, DRIVE_REMOTE);
  RunEngine(nullptr, EngineAction::Analyze, 100);
  EXPECT_EQ(Transcript(1), (std::vector<std::string>{
                               "H: Analyzing disk 'C:\\'",
                               "H: Starting defragmenter for 'C:\\'",
                               "H: Analyzing disk 'E:\\'",
                               "M1: Ignoring disk 'E:\\' because it is a removable disk.",
                               "H: Analyzing disk 'F:\\'",
                               "M1: Ignoring disk 'F:\\' because it is read-only.",
                               "H: Analyzing disk 'G:\\'",
                               "M1: Ignoring disk 'G:\\' because it is a removable disk.",
                               "H: Finished.",
                           }));
  // The drives are still mounted from the walk above, so the only difference is that the path is
  // named.
  for (const wchar_t* path : {L"E:", L"F:\\", L"G:\\docs"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(path)));
    hooks_.Clear();
    RunEngine(path, EngineAction::Analyze, 100);
    EXPECT_EQ(hooks_.Steps(), (std::vector<int32_t>{1, 7}));
  }
}

// Each case fails at a different stage: reading the bitmap, finding the volume name for the path,
// and opening the volume. None of them may report a phase, not even the last one, because there
// are no figures to show.
TEST_F(RunnerTest, AVolumeThatCannotBeReadReportsNoPhase) {
  struct Case {
    const char* name;
    std::string fixture;
    const wchar_t* path;
    std::string prefix;  // of the message
    int32_t level;
  };
  const Case cases[] = {
      {"bitmap", std::string(Plain) + "bitmap error=ERROR_READ_FAULT\n", L"C:",
       "Cannot defragment volume '\\\\?\\Volume{", 0},
      {"no such drive", Plain, L"Q:\\x", "Cannot find volume name for mountpoint: ", 0},
      {"no volume in the drive", Plain, L"X:", "Error while opening volume '\\\\?\\Volume{", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posix::ResetHost();
    MountMemory(L'C', c.fixture);
    // Added in every case, since the walk after the loop needs this drive too. It exists as a
    // drive letter but has no volume behind it.
    ASSERT_EQ(posix::AddDrive(L'X', DRIVE_FIXED, false, nullptr), 0u);
    hooks_.Clear();
    RunEngine(c.path, EngineAction::FullOptimize, 100);
    EXPECT_TRUE(hooks_.Statuses.empty());
    EXPECT_TRUE(HasMessageStarting(c.prefix, c.level)) << testing::PrintToString(hooks_.MessageTexts(6));
    ASSERT_FALSE(hooks_.Headlines.empty());
    std::wstring path = c.path;
    // The start headline comes before the failure and repeats the path as it was given. Copying
    // the wide characters one by one works because these paths are plain ASCII.
    EXPECT_EQ(hooks_.Headlines[0], "Starting defragmenter for '" + std::string(path.begin(), path.end()) + "'");
  }
  // In a walk over all disks the fixed drive without a volume is the one that fails, and the walk goes on.
  hooks_.Clear();
  // The host is left as the last case set it up: C: holds the readable fixture and X: has no
  // volume. The single pair of phases therefore comes from C:.
  RunEngine(nullptr, EngineAction::Analyze, 100);
  EXPECT_EQ(hooks_.Steps(), (std::vector<int32_t>{1, 7}));
  bool opening = false;
  for (const auto& message : hooks_.Messages) {
    // One matching message is enough, so a later message that does not match must not clear the
    // result.
    opening =
        opening || (message.Level == 1 && message.Text.rfind("Error while opening volume '\\\\?\\Volume{", 0) == 0 &&
                    message.Text.find("' at mountpoint 'X:\\': [") != std::string::npos);
  }
  EXPECT_TRUE(opening) << testing::PrintToString(hooks_.MessageTexts(6));
  // The bitmap message names the mount point.
  posix::ResetHost();
  MountMemory(L'C', std::string(Plain) + "bitmap error=ERROR_READ_FAULT\n");
  hooks_.Clear();
  // The path names a folder, and the message has to name the volume's mount point C: instead.
  RunEngine(L"C:\\docs", EngineAction::Analyze, 100);
  const std::vector<std::string> texts = hooks_.MessageTexts(0);
  ASSERT_EQ(texts.size(), 1u);
  // Only the end is compared, because the volume name in front of it is not fixed by the test.
  EXPECT_EQ(texts[0].substr(texts[0].size() - std::strlen("' at mountpoint 'C:'")), "' at mountpoint 'C:'");
}

// The volume can be found but is not mounted, which gives a message of its own at level 0 and no
// phases.
TEST_F(RunnerTest, AVolumeThatIsNotMountedIsSkippedInTheWalk) {
  MountMemory(L'C', std::string(Plain) + "volume not-mounted\n");
  RunEngine(nullptr, EngineAction::Analyze, 100);
  EXPECT_TRUE(hooks_.Statuses.empty());
  bool found = false;
  for (const auto& message : hooks_.Messages) {
    const std::string& text = message.Text;
    // The middle of the text holds the volume name, so the start and the end are matched
    // separately.
    found = found || (message.Level == 0 && text.rfind("Volume '\\\\?\\Volume{", 0) == 0 &&
                      text.find("' at mountpoint 'C:\\' is not mounted.") != std::string::npos);
  }
  EXPECT_TRUE(found) << testing::PrintToString(hooks_.MessageTexts(6));
}

// Once the bitmap cannot be read, a step that searches for room ends with that error, which the
// search reported: the disk is not full, and no item lacks a gap.
TEST_F(RunnerTest, ABitmapThatCannotBeReadIsNotTakenForAFullDisk) {
  // The bitmap fails only after two reads. A failure from the start would end the run before its
  // first phase, and no step would ever search for a gap. The split file gives defragmentation
  // something to do, and the file at 3000 lies far behind the free space that optimization could
  // fill.
  const std::string fixture = R"(volume clusters=4096
bitmap error=ERROR_READ_FAULT after=2
file \split.bin extents=100+5,300+5
file \old.bin extents=10+5
file \late.bin extents=3000+5
)";
  // These three actions all contain a step that searches for gaps; an analysis would not reach the
  // failing read in this way.
  for (const EngineAction action : {EngineAction::Defragment, EngineAction::FastOptimize, EngineAction::FullOptimize}) {
    SCOPED_TRACE(static_cast<int>(action));
    posix::ResetHost();
    MountMemory(L'C', fixture);
    hooks_.Clear();
    DebugLevel.store(3);
    RunEngine(L"C:", action, 100);
    // The error has to be reported by its cause, at level 1.
    EXPECT_TRUE(HasMessageStarting("ERROR: could not get volume bitmap: [", 1))
        << testing::PrintToString(hooks_.MessageTexts(6));
    for (const std::string& text : hooks_.MessageTexts(6)) {
      // Almost the whole volume is free, so either text would be a false conclusion drawn from a
      // search that found nothing because it could not read.
      EXPECT_EQ(text.find("Disk is full"), std::string::npos) << text;
      EXPECT_EQ(text.find("no gap is big enough"), std::string::npos) << text;
    }
    // Losing the bitmap ends the step but not the run, which still reports its final phase.
    EXPECT_EQ(hooks_.Steps().back(), 7);
  }
}

}  // namespace
