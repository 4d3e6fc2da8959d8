// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/extents.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/item_tree.h"
#include "engine/report.h"
#include "engine/text.h"
#include "tests/engine/volume_builder.h"
#include "tests/support/engine_words.h"
#include "tests/support/recording_hooks.h"

namespace {

using enginetest::File;
using enginetest::Hole;

// A memory volume that remembers where each retrieval-pointer request started and how each item
// was opened, and can fail one request of its choosing.
class WatchedVolume : public posix::MemoryVolume {
 public:
  // The runs of Scattered(150000) end at cluster 300008 and small.bin lies at 350000, so both fit
  // on this volume.
  WatchedVolume() : MemoryVolume(400000, 512, 4096) {}

  DWORD Extents(posix::NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<posix::ExtentRun>* out,
                uint64_t* firstVcn, bool* more) override {
    // Recorded before the failure check, so a refused request counts too and FailRequest = 2 hits
    // the second call.
    Starts.push_back(startVcn);
    if (FailRequest != 0 && Starts.size() == FailRequest) {
      out->clear();
      return ERROR_IO_DEVICE;
    }
    return MemoryVolume::Extents(node, startVcn, maxRuns, out, firstVcn, more);
  }
  // Notes the access and flags of the open, then leaves the decision to the base class.
  DWORD CheckOpen(posix::NodeId node, DWORD access, DWORD flags) override {
    Opens.push_back({access, flags});
    return MemoryVolume::CheckOpen(node, access, flags);
  }

  std::vector<uint64_t> Starts;
  std::vector<std::pair<DWORD, DWORD>> Opens;
  size_t FailRequest = 0;  // 1-based; 0: none fails
};

// count runs of one cluster each, a free cluster between neighbours so that none merge.
std::vector<std::pair<int64_t, uint64_t>> Scattered(uint64_t count) {
  std::vector<std::pair<int64_t, uint64_t>> runs;
  // Run i lies at 10 + 2 * i: the first at 10, the 250th at 508.
  for (uint64_t i = 0; i < count; i++) runs.push_back({static_cast<int64_t>(10 + 2 * i), 1});
  return runs;
}

// Holds one record that Read fills through OpenItem and GetExtents, as the engine would. The
// destructor frees the extent list; the path text belongs to path_.
class ExtentsTest : public enginetest::HostTest {
 protected:
  ~ExtentsTest() override { FreeExtents(&item_); }

  // Turns a plan into an item on the volume. A plan the volume refuses fails the test with the
  // volume's own error text.
  void Add(const enginetest::ItemPlan& plan) {
    posix::MemoryItem item{};
    item.Path = plan.Path;
    item.Directory = plan.Directory;
    item.Runs = enginetest::RunsOf(plan.Runs);
    std::string error;
    ASSERT_TRUE(volume_->AddItem(item, &error)) << error;
  }

  // Opens C:\<name> as the engine does and reads its extents.
  bool Read(const wchar_t* name, bool directory = false) {
    path_ = std::wstring(L"C:\\") + name;
    // Path points into path_, which therefore has to outlive its use and stay unchanged until the
    // next Read.
    item_.Path = path_.data();
    item_.IsDirectory = directory ? 1 : 0;
    HANDLE handle = OpenItem(&item_);
    EXPECT_NE(handle, nullptr);
    // A fatal assertion cannot be used in a function that returns a value, so the null handle is
    // turned into a failed read.
    if (!handle) return false;
    // Kept in a variable so that the handle is closed after a failed read as well.
    const bool complete = GetExtents(&item_, handle);
    CloseHandle(handle);
    return complete;
  }

  // Flattens the list into {Lcn, NextVcn} pairs in list order; holes appear with VirtualLcn.
  std::vector<std::pair<uint64_t, uint64_t>> List() const {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const Extent* extent = item_.Extents; extent; extent = extent->Next) {
      runs.push_back({extent->Lcn, extent->NextVcn});
    }
    return runs;
  }

  void SetUp() override { Mount(L'C', volume_); }

  // Starts at level 4, where the message for each extent is shown. Tests that count messages lower
  // DebugLevel first.
  testsupport::EngineWords words_{4};
  std::shared_ptr<WatchedVolume> volume_ = std::make_shared<WatchedVolume>();
  testsupport::RecordingHooks hooks_;
  std::wstring path_;
  ItemRecord item_{};
};

// 250 extents take requests of 100, 100 and 50. The list has to join them without a gap or a
// repeat at the borders.
TEST_F(ExtentsTest, ReadsAManyExtentItemInBatchesOfAHundred) {
  Add(File(L"many.bin", Scattered(250)));
  ASSERT_TRUE(Read(L"many.bin"));
  // Three requests: from vcn 0, then from the NextVcn of the 100th and of the 200th extent.
  EXPECT_EQ(volume_->Starts, (std::vector<uint64_t>{0, 100, 200}));
  const auto runs = List();
  ASSERT_EQ(runs.size(), 250u);
  for (uint64_t i = 0; i < 250; i++) {
    ASSERT_EQ(runs[i], (std::pair<uint64_t, uint64_t>{10 + 2 * i, i + 1})) << i;
  }
  EXPECT_EQ(item_.SizeInClusters, 250u);
  EXPECT_TRUE(IsFragmented(&item_));
  EXPECT_TRUE(hooks_.HasMessage("Getting cluster bitmap: C:\\many.bin", 4));
  EXPECT_TRUE(hooks_.HasMessage("Extent: Lcn=10, Vcn=0, NextVcn=1", 4));
  EXPECT_TRUE(hooks_.HasMessage("Extent: Lcn=508, Vcn=249, NextVcn=250", 4));
}

// Reading stops after 1000 requests of 100 extents each, although the item has 50000 more.
// GetExtents then returns false.
TEST_F(ExtentsTest, RefusesAnItemOfMoreThanAHundredThousandExtents) {
  Add(File(L"huge.bin", Scattered(150000)));
  // Leaves only messages of level 0, so the error is not lost among those of 100000 extents.
  DebugLevel.store(0);
  EXPECT_FALSE(Read(L"huge.bin"));
  EXPECT_EQ(volume_->Starts.size(), 1000u);
  EXPECT_EQ(hooks_.MessageTexts(0), std::vector<std::string>{"FSCTL_GET_RETRIEVAL_POINTERS error: Infinite loop"});
  // The message names the item.
  ASSERT_EQ(hooks_.Messages.size(), 1u);
  EXPECT_TRUE(hooks_.Messages[0].HasItem);
  EXPECT_EQ(hooks_.Messages[0].ItemPath, L"C:\\huge.bin");
  EXPECT_EQ(List().size(), 100000u);  // what was read stays on the record
  EXPECT_EQ(item_.SizeInClusters, 100000u);
}

// The analysis keeps such an item with what was read: counted, and as a fragmented item, but never
// moved on a list that is not whole.
TEST_F(ExtentsTest, TheAnalysisKeepsARefusedItemUnmovableAndCountsItFragmented) {
  Add(File(L"huge.bin", Scattered(150000)));
  Add(File(L"small.bin", {{350000, 3}}));
  DebugLevel.store(0);
  DefragState state{};
  // A writable array, because MountPoint takes a pointer to non-const text.
  wchar_t mountPoint[] = L"C:";
  state.MountPoint = mountPoint;
  state.TotalClusters = volume_->TotalClusters();
  // RunState is global: it is set to running for the scan and put back to idle so that later tests
  // do not inherit it.
  RunState.store(RunStateRunning);
  ScanVolume(&state, L"C:\\");
  RunState.store(RunStateIdle);
  std::vector<std::wstring> kept;
  // Walks the tree by position: huge.bin starts at cluster 10, small.bin at 350000, which gives
  // the order expected below.
  for (ItemRecord* item = MinItem(state.ItemsByLcn); item; item = NextItem(item)) {
    kept.push_back(item->Path);
    EXPECT_EQ(item->Unmovable, std::wstring(item->Path) == L"C:\\huge.bin" ? 1 : 0) << NarrowText(item->Path);
  }
  EXPECT_EQ(kept, (std::vector<std::wstring>{L"C:\\huge.bin", L"C:\\small.bin"}));
  EXPECT_EQ(state.FilesAnalyzed, 2u);
  EXPECT_EQ(state.FragmentedItems, 1u);
  // Counts the clusters that were read, not the 150000 the item has on the volume.
  EXPECT_EQ(state.FragmentedClusters, 100000u);
  ComputeItemStatistics(&state);  // as the end report counts
  EXPECT_EQ(state.FilesAnalyzed, 2u);
  EXPECT_EQ(state.FragmentedItems, 1u);
  EXPECT_TRUE(hooks_.HasMessage("FSCTL_GET_RETRIEVAL_POINTERS error: Infinite loop", 0));
  // These records were made by the scan, not by the fixture, so the tree is freed here, after the
  // last use of its items.
  FreeItemTree(state.ItemsByLcn);
}

TEST_F(ExtentsTest, ItemsWithoutClustersAndWithHoles) {
  struct Case {
    const wchar_t* name;
    std::vector<std::pair<int64_t, uint64_t>> runs;
    // Ends are running totals that include holes: runs of 4, 8 and 4 give 4, 12 and 16, while
    // clusters leaves the hole out and is 8.
    std::vector<std::pair<uint64_t, uint64_t>> list;  // {Lcn, NextVcn}
    uint64_t clusters;
    bool fragmented;
  };
  // An item is whole if its real extents join on disk despite a hole: 104 follows 100 + 4, but 300
  // does not. A leading hole does not fragment the one extent behind it.
  const Case cases[] = {
      {L"resident.txt", {}, {}, 0, false},
      {L"hole.bin", {{100, 4}, {Hole, 8}, {104, 4}}, {{100, 4}, {VirtualLcn, 12}, {104, 16}}, 8, false},
      {L"apart.bin", {{100, 4}, {Hole, 8}, {300, 4}}, {{100, 4}, {VirtualLcn, 12}, {300, 16}}, 8, true},
      {L"leading.bin", {{Hole, 5}, {700, 2}}, {{VirtualLcn, 5}, {700, 7}}, 2, false},
  };
  int next = 0;
  for (const Case& c : cases) {
    // Each case on its own clusters: shift the runs so that no two items overlap.
    std::vector<std::pair<int64_t, uint64_t>> runs = c.runs;
    for (auto& run : runs) {
      // The hole marker is not a position and has to keep its value. The second case moves its
      // real runs to 1100 and 1104.
      if (run.first != Hole) run.first += next * 1000;
    }
    Add(File(c.name, runs));
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    EXPECT_TRUE(Read(c.name));
    std::vector<std::pair<uint64_t, uint64_t>> expected = c.list;
    for (auto& run : expected) {
      if (run.first != VirtualLcn) run.first += static_cast<uint64_t>(next) * 1000;
    }
    EXPECT_EQ(List(), expected);
    EXPECT_EQ(item_.SizeInClusters, c.clusters);
    EXPECT_EQ(IsFragmented(&item_), c.fragmented);
    next++;
  }
  EXPECT_TRUE(hooks_.HasMessage("Extent (virtual): Vcn=4, NextVcn=12", 4));
}

// The same record is read twice with no freeing in between, so GetExtents itself has to drop the
// old list and size. Adding to them would give 10 clusters.
TEST_F(ExtentsTest, ReadingAgainReplacesTheList) {
  Add(File(L"a.bin", {{100, 4}, {200, 4}}));
  Add(File(L"b.bin", {{300, 2}}));
  ASSERT_TRUE(Read(L"a.bin"));
  EXPECT_EQ(item_.SizeInClusters, 8u);
  ASSERT_TRUE(Read(L"b.bin"));
  EXPECT_EQ(List(), (std::vector<std::pair<uint64_t, uint64_t>>{{300, 2}}));
  EXPECT_EQ(item_.SizeInClusters, 2u);
}

TEST_F(ExtentsTest, AFailedRequestKeepsWhatCameBefore) {
  Add(File(L"many.bin", Scattered(150)));
  // The first request delivers extents 1 to 100; the second, from vcn 100, fails. The 100 stay on
  // the record although Read returns false.
  volume_->FailRequest = 2;
  DebugLevel.store(3);
  EXPECT_FALSE(Read(L"many.bin"));
  EXPECT_EQ(List().size(), 100u);
  const std::vector<std::string> texts = hooks_.MessageTexts(3);
  ASSERT_EQ(texts.size(), 1u);
  // Searching backwards from position 0 tests for a prefix, so the system's error text after the
  // number is left open. 1117 is ERROR_IO_DEVICE.
  EXPECT_EQ(texts[0].rfind("Cannot process clustermap of 'C:\\many.bin': [1117] ", 0), 0u) << texts[0];
}

// Checks how OpenItem opens by IsDirectory. Windows needs FILE_FLAG_BACKUP_SEMANTICS to give a
// handle to a directory.
TEST_F(ExtentsTest, OpensFilesForAttributesAndDirectoriesForReading) {
  Add(File(L"f.txt", {{10, 1}}));
  Add(enginetest::Directory(L"d", {{20, 1}}));
  ASSERT_TRUE(Read(L"f.txt"));
  ASSERT_TRUE(Read(L"d", true));
  ASSERT_EQ(volume_->Opens.size(), 2u);
  EXPECT_EQ(volume_->Opens[0], (std::pair<DWORD, DWORD>{FILE_READ_ATTRIBUTES, FILE_FLAG_NO_BUFFERING}));
  EXPECT_EQ(volume_->Opens[1], (std::pair<DWORD, DWORD>{GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS}));
}

// A failed open gives null rather than INVALID_HANDLE_VALUE, so callers test for null. The 2 in
// the message is ERROR_FILE_NOT_FOUND.
TEST_F(ExtentsTest, AnItemThatCannotBeOpenedGivesNoHandle) {
  ItemRecord missing{};
  std::wstring path = L"C:\\missing.txt";
  missing.Path = path.data();
  EXPECT_EQ(OpenItem(&missing), nullptr);
  const std::vector<std::string> texts = hooks_.MessageTexts(4);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("Could not open 'C:\\missing.txt': [2] ", 0), 0u) << texts[0];
  // Below level 4 the message is not shown.
  hooks_.Clear();
  DebugLevel.store(3);
  EXPECT_EQ(OpenItem(&missing), nullptr);
  EXPECT_TRUE(hooks_.Messages.empty());
}

// Both functions add the item to the analysed totals and to the step's work, hence the doubled
// numbers, but only CountWalkedItem adds to the fragmented ones.
TEST(CountingTest, WalkedItemsCountFragmentsAndMetafilesNever) {
  // Ten clusters at 100 and ten at 500 make the item fragmented. The extents live on the stack, so
  // this list must not be given to FreeExtents.
  Extent second{500, 20, nullptr};
  Extent first{100, 10, &second};
  ItemRecord item{};
  item.Extents = &first;
  item.SizeInClusters = 20;
  item.SizeInBytes = 80000;
  DefragState state{};
  CountWalkedItem(&state, &item);
  CountMetafile(&state, &item);
  EXPECT_EQ(state.FilesAnalyzed, 2u);
  EXPECT_EQ(state.BytesAnalyzed, 160000u);
  EXPECT_EQ(state.ClustersAnalyzed, 40u);
  EXPECT_EQ(state.StepWorkDone, 40u);
  EXPECT_EQ(state.FragmentedItems, 1u);
  EXPECT_EQ(state.FragmentedBytes, 80000u);
  EXPECT_EQ(state.FragmentedClusters, 20u);
}

}  // namespace
