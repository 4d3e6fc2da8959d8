// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/item_tree.h"
#include "platform/posix/drives.h"
#include "tests/support/bitmap_volume.h"
#include "tests/support/recording_hooks.h"

namespace {

using testsupport::BitmapVolume;

// ---- End report rows -------------------------------------------------------------------------

std::vector<std::string> Rows(const std::vector<std::string>& rows, size_t first, size_t count) {
  // Copies count rows starting at first, so that a test can compare one block of the report at a
  // time. The range must lie inside the vector, which is why the caller asserts the number of rows
  // before it slices.
  return std::vector<std::string>(rows.begin() + static_cast<long>(first),
                                  rows.begin() + static_cast<long>(first + count));
}

// Without a biggest file or directory the report has 15 rows: seven about the analyzed items, then
// eight about free space. The input figures are chosen so that each percentage has a different
// base.
TEST(EndReport, PrintsTheFreeSpaceRowsWithTheirPercentages) {
  DefragState state{};
  state.TotalClusters = 1000;
  state.BytesPerCluster = 4096;
  state.FreeClusterCount = 250;
  state.GapCount = 10;
  state.SmallGapCount = 4;
  state.SmallGapClusters = 20;
  state.LargestGap = 100;
  state.FilesAnalyzed = 3;
  state.DirectoriesAnalyzed = 1;
  state.ClustersAnalyzed = 750;
  state.FragmentedItems = 1;
  state.FragmentedClusters = 250;
  const std::vector<std::string> rows = EndReportLines(&state);
  ASSERT_EQ(rows.size(), 15u);  // no biggest file or directory
  // The share of fragmented clusters is taken from the analyzed clusters, not from the disk: 250
  // of 750 is 33.33%.
  EXPECT_EQ(Rows(rows, 0, 7), (std::vector<std::string>{
                                  "- Total disk space: 4096000 bytes, 1000 clusters",
                                  "- Bytes per cluster: 4096 bytes",
                                  "- Number of files analyzed: 3",
                                  "- Number of directories analyzed: 1",
                                  "- Number of clusters in analyzed items: 750",
                                  "- Number of fragmented items: 1",
                                  "- Number of clusters in fragmented items: 250 (33.33%)",
                              }));
  // The figures for big gaps are derived, not stored: 10 - 4 = 6 gaps and 250 - 20 = 230 clusters.
  // Cluster shares of gaps use the 250 free clusters as their base (20 is 8%, 230 is 92%, 100 is
  // 40%), gap counts use the 10 gaps, and the average is 250 / 10.
  EXPECT_EQ(Rows(rows, 7, 8), (std::vector<std::string>{
                                  "- Free disk space: 250 clusters (25.00% of disk)",
                                  "- Number of gaps: 10",
                                  "- Number of small gaps: 4 (40.00% of gaps)",
                                  "- Number of clusters in small gaps: 20 (8.00% of free disk space)",
                                  "- Number of big gaps: 6 (60.00% of all gaps)",
                                  "- Number of clusters in big gaps: 230 clusters (92.00% of free clusters)",
                                  "- Average gap size: 25.00 clusters",
                                  "- Biggest gap: 100 clusters (40.00% of free clusters)",
                              }));
}

// With no analyzed clusters the fragment row stays but loses its percentage, so the number of rows
// is the same as for a filled report without biggest items.
TEST(EndReport, AnEmptySelectionLeavesOutTheBiggestItemsAndThePercentageOfFragments) {
  DefragState state{};
  state.TotalClusters = 1000;
  state.BytesPerCluster = 512;
  state.FreeClusterCount = 1000;
  state.GapCount = 1;
  state.LargestGap = 1000;
  const std::vector<std::string> rows = EndReportLines(&state);
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows[6], "- Number of clusters in fragmented items: 0");
  // Each percentage depends on its own base: the disk has 1000 clusters here, so this row keeps
  // its share although the fragment row has none.
  EXPECT_EQ(rows[7], "- Free disk space: 1000 clusters (100.00% of disk)");
  for (const std::string& row : rows) EXPECT_EQ(row.find("Biggest file"), std::string::npos) << row;
}

// Only 14 rows are left, because the average gap size would divide by zero gaps and its whole row
// goes. The other rows stay and drop just the part in parentheses.
TEST(EndReport, ABaseOfZeroGivesTheFormsWithoutPercentages) {
  DefragState state{};  // no clusters, no gaps, nothing free
  const std::vector<std::string> rows = EndReportLines(&state);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "- Total disk space: 0 bytes, 0 clusters",
                      "- Bytes per cluster: 0 bytes",
                      "- Number of files analyzed: 0",
                      "- Number of directories analyzed: 0",
                      "- Number of clusters in analyzed items: 0",
                      "- Number of fragmented items: 0",
                      "- Number of clusters in fragmented items: 0",
                      "- Free disk space: 0 clusters",
                      "- Number of gaps: 0",
                      "- Number of small gaps: 0",
                      "- Number of clusters in small gaps: 0",
                      "- Number of big gaps: 0",
                      "- Number of clusters in big gaps: 0 clusters",
                      "- Biggest gap: 0 clusters",
                  }));
}

// Paths are wide strings in the records and UTF-8 in the rows: U+00E9 has to come out as the two
// bytes C3 A9. The rows for the biggest items go between the seven item rows and the free-space
// rows, hence indexes 7 and 8.
TEST(EndReport, NamesTheBiggestItemsWithNonAsciiPathsIntact) {
  ItemRecord file{};
  ItemRecord directory{};
  std::wstring filePath = L"E:\\DCIM\\\u00E9t\u00E9.JPG";
  std::wstring directoryPath = L"E:\\DCIM";
  // The records borrow the buffers of the local strings, which therefore have to outlive the calls
  // of EndReportLines.
  file.Path = filePath.data();
  directory.Path = directoryPath.data();
  DefragState state{};
  state.BiggestFile = &file;
  state.BiggestDirectory = &directory;
  const std::vector<std::string> rows = EndReportLines(&state);
  ASSERT_GE(rows.size(), 9u);
  EXPECT_EQ(rows[7], "- Biggest file: E:\\DCIM\\\xC3\xA9t\xC3\xA9.JPG");
  EXPECT_EQ(rows[8], "- Biggest directory: E:\\DCIM");

  // The directory is still set, so exactly one row disappears and not both.
  ItemRecord nameless{};
  state.BiggestFile = &nameless;  // a record without a path has no row
  EXPECT_EQ(EndReportLines(&state).size(), rows.size() - 1);
}

// A null pointer is the answer for a number that is no phase, on both sides of the valid range 1
// to 8. Callers have to check for it before they print the line.
TEST(StepLine, NamesEachPhaseAndNothingElse) {
  const struct {
    int32_t Step;
    const char* Line;
  } cases[] = {{1, "Step 1: Analyze"},
               {2, "Step 2: Free space"},
               {3, "Step 3: MFT zone"},
               {4, "Step 4: Directories"},
               {5, "Step 5: Defragment"},
               {6, "Step 6: Optimize"},
               {7, "Finished."},
               {8, "Step 7: Pack"},  // runs before the end report, with a number of its own
               {0, nullptr},
               {9, nullptr},
               {-1, nullptr}};
  for (const auto& c : cases) {
    const char* line = StepLine(c.Step);
    // A null Line in the table marks a number for which no text is expected. The assertion in this
    // branch stops the test before a missing text is compared.
    if (c.Line) {
      ASSERT_NE(line, nullptr) << c.Step;
      EXPECT_STREQ(line, c.Line);
    } else {
      EXPECT_EQ(line, nullptr) << c.Step;
    }
  }
}

// ---- Item statistics -------------------------------------------------------------------------

struct ItemPlan {
  const wchar_t* Path;  // null: a record without a path
  uint64_t Bytes;
  bool Directory;
  // NextVcn is the running end of the run within the file, not its length: {100, 2}, {200, 3} is
  // two clusters at 100 followed by one cluster at 200.
  std::vector<std::pair<uint64_t, uint64_t>> Extents;  // {Lcn, NextVcn}
};

// Builds a record on the heap together with its path and extents, because the fixture puts it into
// a tree that it later hands to FreeItemTree. Sizes in clusters come from the extents, while the
// size in bytes is taken from the plan unchecked, so the two need not agree.
ItemRecord* MakeItem(const ItemPlan& plan) {
  auto* item = new ItemRecord{};
  if (plan.Path) {
    // The extra character is the terminator, which is copied along with the text.
    const size_t length = std::wcslen(plan.Path);
    item->Path = new wchar_t[length + 1];
    std::wmemcpy(item->Path, plan.Path, length + 1);
  }
  item->SizeInBytes = plan.Bytes;
  item->IsDirectory = plan.Directory ? 1 : 0;
  // Points at the link to fill next, first the head of the list and then the Next of the newest
  // extent, so the runs keep their order and the first one needs no special case.
  Extent** tail = &item->Extents;
  uint64_t vcn = 0;
  for (const auto& [lcn, next] : plan.Extents) {
    *tail = new Extent{lcn, next, nullptr};
    tail = &(*tail)->Next;
    // A virtual run is a hole: it moves the VCN on but occupies nothing on disk. For {300, 4},
    // {VirtualLcn, 16}, {304, 20} the size is 4 + 4 = 8 clusters, not 20.
    if (lcn != VirtualLcn) item->SizeInClusters += next - vcn;
    vcn = next;
  }
  return item;
}

// Owns a state whose tree is filled by Add and released in the destructor, so a returned pointer
// is good until the test ends.
class ItemStatistics : public testing::Test {
 protected:
  ~ItemStatistics() override { FreeItemTree(state_.ItemsByLcn); }
  ItemRecord* Add(const ItemPlan& plan) {
    // The item is complete before it is inserted, since its extents decide its place in a tree
    // ordered by LCN.
    ItemRecord* item = MakeItem(plan);
    InsertItem(&state_, item);
    return item;
  }
  DefragState state_{};
};

// The rule looks at the path directly below the drive letter: C:\$MFT and all that is shown under
// C:\$Extend are left out, while a $MFT in the root of a volume mounted in a folder is counted. A
// record without a path is counted as well.
TEST_F(ItemStatistics, LeavesOutTheRootMetafilesOfADriveLetterOnly) {
  Add({L"C:\\$MFT", 100, false, {{10, 8}}});
  Add({L"C:\\$Extend\\$UsnJrnl", 100, false, {{20, 4}}});
  Add({L"C:\\mnt\\data\\$MFT", 4096, false, {{30, 2}}});
  Add({nullptr, 512, false, {{40, 1}}});
  Add({L"C:\\docs", 2048, true, {{50, 1}}});
  ComputeItemStatistics(&state_);
  EXPECT_EQ(state_.FilesAnalyzed, 2u);
  EXPECT_EQ(state_.DirectoriesAnalyzed, 1u);
  EXPECT_EQ(state_.BytesAnalyzed, 4096u + 512 + 2048);
  // The extents give 2 clusters for the mounted $MFT, 1 for the nameless record and 1 for the
  // directory; the 8 and 4 clusters of the metafiles are missing from the sum.
  EXPECT_EQ(state_.ClustersAnalyzed, 4u);
}

// An item in more than one piece counts with its full size: split adds all 3 clusters and 3000
// bytes, not just the piece that lies apart.
TEST_F(ItemStatistics, CountsFragmentsByTheWholeItemRule) {
  Add({L"C:\\split", 3000, false, {{100, 2}, {200, 3}}});
  // A hole between two adjacent runs is no fragment.
  Add({L"C:\\sparse", 9000, false, {{300, 4}, {VirtualLcn, 16}, {304, 20}}});
  Add({L"C:\\whole", 100, false, {{400, 5}}});
  ComputeItemStatistics(&state_);
  EXPECT_EQ(state_.FragmentedItems, 1u);
  EXPECT_EQ(state_.FragmentedBytes, 3000u);
  EXPECT_EQ(state_.FragmentedClusters, 3u);
  // The sparse file adds the 8 clusters it occupies, without the 12 of its hole.
  EXPECT_EQ(state_.ClustersAnalyzed, 3u + 8 + 5);
}

// Every size in bytes is zero here, so the comparison has to go by clusters. The items that tie
// are added in reverse disk order: LCN 100 must win over 900 and 700 over 800, which a choice by
// order of insertion would get wrong.
TEST_F(ItemStatistics, KeepsTheFirstOfEqualBiggestItemsInDiskOrder) {
  Add({L"C:\\later", 0, false, {{900, 7}}});
  ItemRecord* first = Add({L"C:\\first", 0, false, {{100, 7}}});
  Add({L"C:\\small", 0, false, {{50, 2}}});
  Add({L"C:\\dirB", 0, true, {{800, 3}}});
  ItemRecord* dirA = Add({L"C:\\dirA", 0, true, {{700, 3}}});
  Add({L"C:\\$Huge", 0, false, {{5, 1000}}});  // not counted, so never the biggest
  ComputeItemStatistics(&state_);
  EXPECT_EQ(state_.BiggestFile, first);
  EXPECT_EQ(state_.BiggestDirectory, dirA);
}

TEST_F(ItemStatistics, StartsFromScratchEveryTime) {
  Add({L"C:\\a", 10, false, {{1, 1}}});
  state_.FilesAnalyzed = 99;
  state_.FragmentedItems = 7;
  // A pointer that is not null and does not lead to an item: the statistics have to overwrite it
  // without reading through it.
  state_.BiggestDirectory = reinterpret_cast<ItemRecord*>(&state_);
  ComputeItemStatistics(&state_);
  // The second call would double the figures if they were added to the old ones.
  ComputeItemStatistics(&state_);
  EXPECT_EQ(state_.FilesAnalyzed, 1u);
  EXPECT_EQ(state_.FragmentedItems, 0u);
  EXPECT_EQ(state_.BiggestDirectory, nullptr);
}

// ---- Free-space statistics -------------------------------------------------------------------

class FreeSpace : public testing::Test {
 protected:
  ~FreeSpace() override {
    // The handle is closed while its drive still exists, before the host is reset. It is null when
    // Open did not get as far as storing it.
    if (state_.VolumeDeviceHandle) CloseHandle(state_.VolumeDeviceHandle);
    posix::ResetHost();
  }
  // Mounts a volume as C: with every cluster in use, so that a test only has to free its gaps. A
  // failed assertion in here returns from Open, not from the test that called it.
  void Open(uint64_t clusters) {
    // The drive and the fixture share this object, which is how bits changed after the mount still
    // reach the engine.
    volume_ = std::make_shared<BitmapVolume>(clusters);
    volume_->SetUsed(0, clusters);
    posix::ResetHost();
    ASSERT_EQ(posix::AddDrive(L'C', DRIVE_FIXED, false, volume_), 0u);
    HANDLE handle =
        CreateFileW(L"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Stored only after the check, so the destructor can test for null alone and never meets
    // INVALID_HANDLE_VALUE.
    state_.VolumeDeviceHandle = handle;
  }
  // The end is exclusive, as in the exclude zones.
  void Free(uint64_t begin, uint64_t end) { volume_->SetUsed(begin, end, false); }
  std::shared_ptr<BitmapVolume> volume_;
  DefragState state_{};
};

// Collects the five figures so that one comparison covers them all. Tests fill it by position, so
// the order of the fields matters.
struct Gaps {
  uint64_t Free, Count, Largest, Small, SmallClusters;
  bool operator==(const Gaps&) const = default;
};
// Lets a failed comparison print named figures instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Gaps& g) {
  return out << "{free " << g.Free << ", gaps " << g.Count << ", largest " << g.Largest << ", small " << g.Small
             << ", in small " << g.SmallClusters << "}";
}
Gaps Figures(const DefragState& s) {
  return {s.FreeClusterCount, s.GapCount, s.LargestGap, s.SmallGapCount, s.SmallGapClusters};
}

// The limit between small and big lies at 16 clusters: 15 is small and 16 is not. The small gaps
// add up to 15 + 1 + 13 = 29. The last gap has no used cluster behind it, so the end of the volume
// must close it.
TEST_F(FreeSpace, CountsGapsBySizeAndClosesOneAtTheEndOfTheVolume) {
  Open(1003);       // not a multiple of 8: the last partial byte counts too
  Free(10, 25);     // 15: small
  Free(40, 56);     // 16: big
  Free(100, 101);   // 1: small
  Free(990, 1003);  // 13, up to the last cluster
  ComputeFreeSpaceStatistics(&state_);
  EXPECT_EQ(Figures(state_), (Gaps{15 + 16 + 1 + 13, 4, 16, 3, 29}));
}

// The answers meet at clusters 262144 and 524288, and each gap lies across one of these borders.
// Closing a gap at the end of an answer would give four gaps.
TEST_F(FreeSpace, AGapOverSeveralAnswersIsOneGap) {
  Open(600000);  // three answers of 262144 clusters
  Free(200000, 300000);
  Free(500000, 600000);
  ComputeFreeSpaceStatistics(&state_);
  EXPECT_EQ(Figures(state_), (Gaps{200000, 2, 100000, 0, 0}));
}

TEST_F(FreeSpace, ShortAnswersGiveTheSameFigures) {
  Open(3000);
  Free(0, 5);
  Free(100, 2000);
  Free(2990, 3000);
  volume_->ChunkClusters = 64;  // ERROR_MORE_DATA every 64 clusters
  ComputeFreeSpaceStatistics(&state_);
  EXPECT_EQ(Figures(state_), (Gaps{5 + 1900 + 10, 3, 1900, 2, 15}));
  // Proves that the short answers took effect: 3000 clusters in pieces of 64 need far more than 10
  // reads.
  EXPECT_GT(volume_->Reads, 10);
}

// Zones end before their End cluster. They leave 0 to 100, 210 to 500 and 505 to 1000, that is
// gaps of 100, 290 and 495 clusters, and no empty gap appears between the two zones that touch.
TEST_F(FreeSpace, ExcludedZonesAreNeverFreeAndSplitTheGapsAroundThem) {
  Open(1000);
  Free(0, 1000);
  state_.Excludes[0] = {100, 200};
  state_.Excludes[1] = {200, 210};  // touching the first: one used stretch
  state_.Excludes[2] = {500, 505};
  ComputeFreeSpaceStatistics(&state_);
  EXPECT_EQ(Figures(state_), (Gaps{1000 - 110 - 5, 3, 495, 0, 0}));
}

// The volume does have 50 free clusters and the state holds old figures, so neither a partial
// count nor a leftover can pass for the zeroes.
TEST_F(FreeSpace, AFailingBitmapGivesZeroesAndNoStaleFigures) {
  Open(100);
  Free(0, 50);
  state_.FreeClusterCount = 77;
  state_.GapCount = 3;
  state_.LargestGap = 9;
  volume_->FailWith = ERROR_IO_DEVICE;
  ComputeFreeSpaceStatistics(&state_);
  EXPECT_EQ(Figures(state_), (Gaps{0, 0, 0, 0, 0}));
}

// The figures cluster by cluster, as the rules state them, from a plain copy of the bits.
Gaps ReferenceGaps(const BitmapVolume& volume, const ExcludeZone (&zones)[3]) {
  Gaps g{0, 0, 0, 0, 0};
  // Starts as if a used cluster came before the volume, so that a gap at cluster 0 opens like any
  // other.
  bool previousUsed = true;
  uint64_t gapStart = 0;
  auto close = [&](uint64_t end) {
    const uint64_t n = end - gapStart;
    g.Count++;
    g.Free += n;
    g.Largest = std::max(g.Largest, n);
    if (n < 16) {
      g.Small++;
      g.SmallClusters += n;
    }
  };
  const uint64_t total = volume.TotalClusters();
  for (uint64_t lcn = 0; lcn < total; lcn++) {
    bool used = volume.IsUsed(lcn);
    // A zone left at {0, 0} contains no cluster, so unused entries need no check of their own.
    for (const ExcludeZone& zone : zones) used = used || (lcn >= zone.Start && lcn < zone.End);
    if (previousUsed && !used) gapStart = lcn;
    if (!previousUsed && used) close(lcn);
    previousUsed = used;
  }
  // A gap that reaches the end of the volume meets no used cluster in the loop and is closed here.
  if (!previousUsed) close(total);
  return g;
}

TEST_F(FreeSpace, MatchesTheClusterByClusterCountOnRandomVolumes) {
  // The fixed seed repeats the same volumes in every run, so a round named in a failure can be
  // reproduced.
  std::mt19937_64 random(9);
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    // The last ten rounds may exceed 262144 clusters and so need more than one full answer.
    const uint64_t clusters = 1 + random() % (round < 50 ? 5000 : 700000);
    Open(clusters);
    testsupport::FillRandomRuns(*volume_, random, 3, 300, 12);
    testsupport::PlaceRandomZones(state_.Excludes, clusters, random, 4, 200);
    if (round % 5 == 0) state_.Excludes[1] = state_.Excludes[0];  // zones may overlap
    // Every third round limits the answers to between 8 and 400 clusters, in multiples of 8 so
    // that each covers whole bytes of the bitmap.
    volume_->ChunkClusters = round % 3 == 0 ? 8 * (1 + random() % 50) : 0;
    ComputeFreeSpaceStatistics(&state_);
    ASSERT_EQ(Figures(state_), ReferenceGaps(*volume_, state_.Excludes));
    // Closed by hand because the next Open overwrites the handle. The fresh state then clears the
    // zones too, and leaves a null handle for the destructor after the last round.
    CloseHandle(state_.VolumeDeviceHandle);
    state_ = DefragState{};
  }
}

// The step, the cleared work counters and the new free-space count must be in place before the
// front end is told, since it is given the state as it stands at that moment. Clusters 8 to 40
// give the 32 free ones, and the end report stays empty in a phase that is not the last.
TEST_F(FreeSpace, ReportPhaseRefreshesTheFiguresAndHandsThemToTheFrontEnd) {
  Open(64);
  Free(8, 40);
  testsupport::RecordingHooks hooks;
  state_.StepWorkTotal = 500;
  state_.StepWorkDone = 400;
  ReportPhase(&state_, 5);
  ASSERT_EQ(hooks.Statuses.size(), 1u);
  const DefragState& seen = hooks.Statuses[0].Figures;
  EXPECT_EQ(seen.CurrentStep, 5);
  EXPECT_EQ(seen.StepWorkTotal, 0u);
  EXPECT_EQ(seen.StepWorkDone, 0u);
  EXPECT_EQ(seen.FreeClusterCount, 32u);
  EXPECT_TRUE(hooks.Statuses[0].EndReport.empty());
}

}  // namespace
