// SPDX-License-Identifier: GPL-2.0-or-later
// A move stopped for real after each of its writes, or failing at each of them, loses nothing: the
// image holds at most what fsck.fat calls harmless, every file reads back identical, and after a
// repair the volume is clean and takes further moves.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fat_fault.h"

namespace {

using fatcheck::RawFat;
using fatfault::ImageItem;
using fatfault::ImageKib;
using fatfault::OpenedImage;
using fatfault::ScratchDir;
using fatfault::StandardItems;
using fatfault::TestImage;

// One move to interrupt. Path names the item inside the test image, Vcn is an index into its
// cluster chain, and Count clusters from there move to Target. With Vcn 3 and Count 4, chain
// positions 3 to 6 move and the rest of the chain stays where it is.
struct CrashCase {
  const char* Name;
  int FatBits;
  const char* Path;
  uint64_t Vcn;
  uint32_t Count;   // 0: everything from Vcn on
  uint32_t Target;  // cluster; 0: right after the item's last cluster; 1: the volume's last clusters
  // The writes between flushes, batches parted by '.': B boot sector, D data, F FAT, E directory entries.
  const char* Batches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// CrashCase; failure messages then show the case's name instead of raw bytes.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.Name; }

// Steps of a move as the image shows them, in the order they must happen.
enum Milestone { Dirty, Copied, Allocated, Relinked, Repointed, Released, MilestoneCount };

// Each test gets its own untouched image. image_ and pristine_ describe that image and are the
// reference for every comparison, so tests must run moves only on copies of it, never on
// image_.Path() itself.
class FatCrashTest : public testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    const CrashCase& c = GetParam();
    std::string error;
    ASSERT_TRUE(image_.Build(scratch_.File("pristine.img"), c.FatBits, ImageKib(c.FatBits), 1, StandardItems(), &error))
        << error;
    ASSERT_TRUE(pristine_.Load(image_.Path()));
    // The chain is read before any move. Later checks use it to find where the data came from,
    // since the moved image no longer links those clusters.
    oldChain_ = pristine_.Chain(pristine_.FirstCluster(c.Path));
    ASSERT_FALSE(oldChain_.empty());
    count_ = c.Count ? c.Count : static_cast<uint32_t>(oldChain_.size() - c.Vcn);
    // Data clusters are numbered from 2 to ClusterCount + 1, so ClusterCount + 2 - count_ puts the
    // range at the very end: with count_ 1 it is cluster ClusterCount + 1, the last one.
    target_ = c.Target == 0 ? oldChain_.back() + 1 : c.Target == 1 ? pristine_.ClusterCount + 2 - count_ : c.Target;
    // The search has to return its own starting point, which means the whole target range is free.
    // If part of it were in use, Reached would see allocated entries before the move had written
    // anything.
    ASSERT_EQ(pristine_.FreeRun(target_, count_), target_);
    isDirectory_ = std::string(c.Path) == "D";
    // First clusters of the subfolders of D, whose ".." entries must follow D when its first
    // cluster moves. They are looked up once because moving D leaves the children where they are.
    for (const char* child : {"D/S", "D/T"}) children_.push_back(pristine_.FirstCluster(child));
  }

  // Opens `path` and moves the case's range; 0 or the error.
  DWORD MoveOn(OpenedImage& opened) {
    const CrashCase& c = GetParam();
    const posix::NodeId node = fatfault::NodeAt(*opened.Volume, fatfault::ProviderPath(c.Path));
    if (node == UINT64_MAX) return ERROR_FILE_NOT_FOUND;
    // The provider counts clusters from 0 while the FAT numbers them from 2, so target 3000 is
    // passed as 2998.
    return opened.Volume->Move(node, c.Vcn, target_ - 2, count_);
  }

  // Judges progress from the image alone, with one flag per Milestone and no knowledge of which
  // writes were issued. Each flag is computed independently, so a step that was done too early
  // shows up as a flag set after an unset one.
  std::vector<bool> Reached(const RawFat& raw) const {
    const CrashCase& c = GetParam();
    std::vector<bool> reached(MilestoneCount, false);
    reached[Dirty] = raw.Dirty();
    bool same = true;
    for (uint32_t i = 0; i < count_; ++i) {
      const uint8_t* now = raw.Cluster(target_ + i);
      // The source bytes come from pristine_, not from the image under test, so the comparison
      // stays valid once the old clusters have been released.
      const uint8_t* was = pristine_.Cluster(oldChain_[c.Vcn + i]);
      // A directory's copy differs from its source in "." only.
      const uint64_t skip = (isDirectory_ && c.Vcn == 0 && i == 0) ? 32 : 0;
      same = same && std::equal(now + skip, now + raw.BytesPerCluster(), was + skip);
    }
    // The 32 bytes skipped above are the "." entry; it must already name the new cluster for the
    // copy to count as complete.
    if (isDirectory_ && c.Vcn == 0) same = same && raw.DotCluster(target_, 0) == target_;
    reached[Copied] = same;
    bool allocated = true;
    // A zero FAT entry marks a free cluster, so one zero anywhere in the range means the
    // allocation is not finished.
    for (uint32_t i = 0; i < count_; ++i) allocated = allocated && raw.Entry(target_ + i) != 0;
    reached[Allocated] = allocated;
    const std::vector<uint32_t> chain = raw.Chain(raw.FirstCluster(c.Path));
    // For Vcn 0 this follows the item's directory entry, for a later Vcn the FAT entry of the
    // cluster before the range. Either way one changed link switches the item over to the copy.
    reached[Relinked] = chain.size() > c.Vcn && chain[c.Vcn] == target_;
    // Stays false for files and for ranges that do not start at a folder's first cluster, so
    // callers must leave this step out of their count there.
    bool repointed = isDirectory_ && c.Vcn == 0;
    if (repointed)
      for (uint32_t child : children_) repointed = repointed && raw.DotCluster(child, 1) == target_;
    reached[Repointed] = repointed;
    bool released = true;
    for (uint32_t i = 0; i < count_; ++i) {
      released = released && raw.Entry(oldChain_[c.Vcn + i]) == 0;
    }
    reached[Released] = released;
    return reached;
  }

  // What the image must show after any stop or failure, and after a repair.
  void ExpectRecoverable(const std::string& work, const std::string& label) {
    SCOPED_TRACE(label);
    const fatfault::CommandResult check = fatfault::RunCommand("fsck.fat -n " + fatfault::Quote(work));
    EXPECT_EQ(fatfault::UnexpectedFsckLines(check.Output), std::vector<std::string>()) << check.Output;
    EXPECT_EQ(image_.DifferingFiles(work), std::vector<std::string>());

    // The repair works on a second copy, so the interrupted image itself stays as the stop or
    // failure left it.
    const std::string repaired = scratch_.File("repaired.img");
    ASSERT_TRUE(fatfault::CopySparse(work, repaired));
    // The exit status is ignored on purpose: fsck.fat reports nonzero when it has corrected
    // something. The read-only run that follows decides whether the volume is clean.
    fatfault::RunCommand("fsck.fat -a " + fatfault::Quote(repaired));
    const fatfault::CommandResult clean = fatfault::RunCommand("fsck.fat -n " + fatfault::Quote(repaired));
    EXPECT_EQ(clean.Status, 0) << clean.Output;
    EXPECT_EQ(image_.DifferingFiles(repaired), std::vector<std::string>());

    // Further moves: the case's item again, wherever the repair left it, and another file.
    {
      // The inner scope closes the volume before fsck.fat reads the image again.
      OpenedImage opened;
      ASSERT_TRUE(fatfault::OpenForMoves(repaired, &opened)) << opened.Error;
      RawFat raw;
      ASSERT_TRUE(raw.Load(repaired));
      // In the directory cases the second path runs through the folder that was just moved, so
      // finding and moving that file also exercises the relocated entries.
      for (const char* path : {GetParam().Path, "D/S/B.BIN"}) {
        const std::vector<uint32_t> chain = raw.Chain(raw.FirstCluster(path));
        const uint32_t to = raw.FreeRun(raw.ClusterCount / 2, static_cast<uint32_t>(chain.size()));
        // Cluster 0 is never a data cluster, so FreeRun's 0 can stand for "no run found".
        ASSERT_NE(to, 0u);
        const posix::NodeId node = fatfault::NodeAt(*opened.Volume, fatfault::ProviderPath(path));
        EXPECT_EQ(opened.Volume->Move(node, 0, to - 2, static_cast<uint32_t>(chain.size())), 0u) << path;
        // Reloaded because the first move changed the FAT; with the old copy, the second search
        // could pick clusters that are now taken.
        ASSERT_TRUE(raw.Load(repaired));
      }
    }
    const fatfault::CommandResult after = fatfault::RunCommand("fsck.fat -n " + fatfault::Quote(repaired));
    EXPECT_EQ(after.Status, 0) << after.Output;
    EXPECT_EQ(image_.DifferingFiles(repaired), std::vector<std::string>());
  }

  ScratchDir scratch_;
  TestImage image_;
  RawFat pristine_;
  std::vector<uint32_t> oldChain_;
  std::vector<uint32_t> children_;
  uint32_t count_ = 0;
  // First cluster of the destination in FAT numbering, so it needs 2 subtracted before it goes to
  // the provider.
  uint32_t target_ = 0;
  bool isDirectory_ = false;
};

// Turns the device's event log into a string such as "B.DF.E.F" and compares it with the case.
// This pins both the order of the writes and the flush between steps, which the stop tests alone
// cannot see.
TEST_P(FatCrashTest, WritesEachStepAndFlushesBeforeTheNext) {
  const std::string work = scratch_.File("work.img");
  ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
  OpenedImage opened;
  ASSERT_TRUE(fatfault::OpenForMoves(work, &opened)) << opened.Error;
  ASSERT_EQ(MoveOn(opened), 0u);
  // The freeing waits for the next flush, which the engine's FlushFileBuffers after the move gives.
  const size_t events = opened.Device->Events.size();
  ASSERT_GT(events, 0u);
  EXPECT_FALSE(opened.Device->Events.back().IsFlush) << "the old clusters are freed without a flush of their own";
  ASSERT_EQ(opened.Volume->Flush(), 0u);
  RawFat raw;
  ASSERT_TRUE(raw.Load(work));
  const uint64_t fatBegin = uint64_t(raw.ReservedSectors) * raw.BytesPerSector;
  const uint64_t fatEnd = fatBegin + uint64_t(raw.FatCount) * raw.SectorsPerFat * raw.BytesPerSector;
  const uint64_t dataBegin = raw.ClusterOffset(target_);
  const uint64_t dataEnd = dataBegin + uint64_t(count_) * raw.BytesPerCluster();
  std::string batches;
  char open = 0;  // class of the last write, 0 after a flush
  for (const fatfault::DeviceEvent& event : opened.Device->Events) {
    if (event.IsFlush) {
      // A dot is added only if something was written since the last flush, so repeated flushes do
      // not produce empty batches.
      if (open) batches += '.';
      open = 0;
      continue;
    }
    // The ranges are tested in order and E is the remainder: any write outside the boot sector's
    // start, the target clusters and the FATs counts as a directory entry write.
    const char kind = event.Offset == 0                                     ? 'B'
                      : event.Offset >= dataBegin && event.Offset < dataEnd ? 'D'
                      : event.Offset >= fatBegin && event.Offset < fatEnd   ? 'F'
                                                                            : 'E';
    // Neighbouring writes of one kind collapse into one letter. Two data writes followed by one
    // write to each of two FAT copies give "DF", while data written again after the FAT would give
    // "DFD" and fail.
    if (open != kind) batches += kind;
    open = kind;
  }
  // The final flush leaves a trailing dot that the expected strings omit; "B.DF.E.F." becomes
  // "B.DF.E.F". The check of open below still proves that this flush came last.
  if (!batches.empty() && batches.back() == '.') batches.pop_back();
  EXPECT_EQ(open, 0) << "the last write is flushed";
  EXPECT_EQ(batches, GetParam().Batches);
}

// Repeats the move once per write, each time from a fresh copy and in a child process that ends
// after write k, then checks both how far the move got and that the result is recoverable.
TEST_P(FatCrashTest, StoppingAfterAnyWriteLosesNothing) {
  const std::string work = scratch_.File("work.img");
  // The whole move in a child first, to count its writes.
  ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
  const fatfault::ChildEnd full = fatfault::RunInChild([&] {
    OpenedImage opened;
    if (!fatfault::OpenForMoves(work, &opened)) return std::string("open failed");
    const DWORD result = MoveOn(opened);
    return std::to_string(result) + " " + std::to_string(opened.Device->WritesDone());
  });
  ASSERT_TRUE(full.Exited && full.Status == 0);
  unsigned long result = 1, writes = 0;
  ASSERT_EQ(sscanf(full.Report.c_str(), "%lu %lu", &result, &writes), 2) << full.Report;
  ASSERT_EQ(result, 0u);
  // A file's move has five steps, and the end of this test requires each to be completed by a
  // later write than the one before, so fewer than five writes cannot be right.
  ASSERT_GE(writes, 5u);

  // Holds the number of the first stop at which each step was seen done; -1 means not seen yet.
  std::vector<int> firstReached(MilestoneCount, -1);
  size_t previous = 0;
  for (uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE("stopped after write " + std::to_string(k));
    ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
    const fatfault::ChildEnd end = fatfault::RunInChild([&] {
      OpenedImage opened;
      if (!fatfault::OpenForMoves(work, &opened)) return std::string("open failed");
      fatfault::StopAfterWrite(*opened.Device, k);
      return std::to_string(MoveOn(opened));
    });
    ASSERT_TRUE(end.Stopped()) << "the child ran on to: " << end.Report;
    RawFat raw;
    ASSERT_TRUE(raw.Load(work));
    const std::vector<bool> reached = Reached(raw);
    // The steps done form a prefix of the order (a file has no children to repoint).
    size_t done = 0;
    // Counts steps only up to the first one missing. If just Dirty and Relinked were set, done
    // would be 1 but total 2, and the comparison below fails.
    for (int m = 0; m < MilestoneCount; ++m) {
      const bool applies = m != Repointed || (isDirectory_ && GetParam().Vcn == 0);
      if (!applies) continue;
      if (!reached[m]) break;
      ++done;
      if (firstReached[m] < 0) firstReached[m] = static_cast<int>(k);
    }
    size_t total = 0;
    for (int m = 0; m < MilestoneCount; ++m) total += reached[m] ? 1 : 0;
    EXPECT_EQ(total, done) << "a step was reached before the one it must follow";
    // One more write may never undo a step that an earlier stop had already shown.
    EXPECT_GE(done, previous);
    previous = done;
    if (k == writes) {
      EXPECT_EQ(done, size_t(isDirectory_ && GetParam().Vcn == 0 ? MilestoneCount : MilestoneCount - 1))
          << "the last write completes the move";
      // Equality of the FAT copies is required only after the last write, because an earlier stop
      // can fall between the writes to two copies.
      EXPECT_TRUE(raw.FatCopiesEqual());
    }
    ExpectRecoverable(work, "after write " + std::to_string(k));
  }
  for (int m = 0; m < MilestoneCount; ++m) {
    if (m == Repointed && !(isDirectory_ && GetParam().Vcn == 0)) continue;
    EXPECT_GT(firstReached[m], 0) << "step " << m << " is reached by some stop";
    // For a file Repointed keeps -1, so Released is not compared with a predecessor here; its
    // order is covered by the prefix check in the loop.
    if (m > 0 && firstReached[m - 1] > 0 && firstReached[m] > 0) {
      EXPECT_GT(firstReached[m], firstReached[m - 1]) << "step " << m << " comes after its predecessor";
    }
  }
}

TEST_P(FatCrashTest, FailingAnyWriteLosesNothing) {
  const std::string work = scratch_.File("work.img");
  uint64_t writes = 0;
  {
    // An undisturbed run first, only to learn how many writes there are to fail.
    ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
    OpenedImage opened;
    ASSERT_TRUE(fatfault::OpenForMoves(work, &opened)) << opened.Error;
    ASSERT_EQ(MoveOn(opened), 0u);
    writes = opened.Device->WritesDone();
  }
  for (uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " fails");
    ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
    {
      OpenedImage opened;
      ASSERT_TRUE(fatfault::OpenForMoves(work, &opened)) << opened.Error;
      fatfault::FailWrite(*opened.Device, k, ERROR_IO_DEVICE);
      EXPECT_EQ(MoveOn(opened), static_cast<DWORD>(ERROR_IO_DEVICE));
      // The state on the volume is uncertain now: nothing more is written this session.
      const posix::NodeId other = fatfault::NodeAt(*opened.Volume, L"\\G.BIN");
      EXPECT_EQ(opened.Volume->Move(other, 0, pristine_.ClusterCount / 2, 1), static_cast<DWORD>(ERROR_WRITE_PROTECT));
      // The count includes the failed write itself, so equality with k shows that neither the rest
      // of the move nor the second move attempted another write.
      EXPECT_EQ(opened.Device->WritesDone(), k);
    }
    ExpectRecoverable(work, "write " + std::to_string(k) + " failed");
  }
}

TEST_P(FatCrashTest, FailingAnyFlushLosesNothing) {
  const std::string work = scratch_.File("work.img");
  uint64_t flushes = 0;
  {
    ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
    OpenedImage opened;
    ASSERT_TRUE(fatfault::OpenForMoves(work, &opened)) << opened.Error;
    ASSERT_EQ(MoveOn(opened), 0u);
    flushes = opened.Device->Flushes;
  }
  // The four batches of each case are parted by three flushes inside the move. The one that makes
  // the freeing durable comes from a separate Flush call and is not counted here.
  ASSERT_GE(flushes, 3u);
  for (uint64_t k = 1; k <= flushes; ++k) {
    SCOPED_TRACE("flush " + std::to_string(k) + " fails");
    ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
    {
      OpenedImage opened;
      ASSERT_TRUE(fatfault::OpenForMoves(work, &opened)) << opened.Error;
      opened.Device->FailingFlush = k;
      opened.Device->FlushError = ERROR_WRITE_FAULT;
      EXPECT_EQ(MoveOn(opened), static_cast<DWORD>(ERROR_WRITE_FAULT));
      // Unlike a failing write, a failing flush does not tell how many writes preceded it, so the
      // count is taken before the second move is tried.
      const uint64_t writes = opened.Device->WritesDone();
      const posix::NodeId other = fatfault::NodeAt(*opened.Volume, L"\\G.BIN");
      EXPECT_EQ(opened.Volume->Move(other, 0, pristine_.ClusterCount / 2, 1), static_cast<DWORD>(ERROR_WRITE_PROTECT));
      EXPECT_EQ(opened.Device->WritesDone(), writes) << "nothing is written after a failed flush";
    }
    ExpectRecoverable(work, "flush " + std::to_string(k) + " failed");
  }
}

// A power failure may lose any of the writes since the last flush, in any combination: every such
// image is as harmless as a stop.
TEST_P(FatCrashTest, LosingUnflushedWritesLosesNothing) {
  const std::string work = scratch_.File("work.img");
  std::vector<std::vector<fatfault::DeviceEvent>> batches(1);
  {
    ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
    OpenedImage opened;
    ASSERT_TRUE(fatfault::OpenForMoves(work, &opened)) << opened.Error;
    // Must be set before the move, since the recorded bytes are what gets replayed onto fresh
    // copies below.
    opened.Device->KeepBytes = true;
    ASSERT_EQ(MoveOn(opened), 0u);
    for (fatfault::DeviceEvent& event : opened.Device->Events) {
      if (event.IsFlush) {
        // A new batch is opened only after a nonempty one, so flushes in a row leave no empty
        // batches; at most the last one is empty, and it is dropped after the loop.
        if (!batches.back().empty()) batches.emplace_back();
      } else {
        batches.back().push_back(std::move(event));
      }
    }
  }
  if (batches.back().empty()) batches.pop_back();
  for (size_t j = 0; j < batches.size(); ++j) {
    const size_t n = batches[j].size();
    // Every proper subset of a small batch; of a large one, each write alone and each one left out.
    std::vector<std::vector<bool>> subsets;
    if (n <= 4) {
      // Masks run from 1 to 2^n - 2, leaving out "none" and "all", which equal plain stops at a
      // batch's edges. Two writes give masks 1 and 2, three give six subsets, and a single write
      // gives none.
      for (uint32_t mask = 1; mask + 1 < (1u << n); ++mask) {
        std::vector<bool> keep(n);
        for (size_t i = 0; i < n; ++i) keep[i] = (mask >> i) & 1;
        subsets.push_back(keep);
      }
    } else {
      // Grows linearly instead of doubling with each write: five writes give 10 subsets rather
      // than 30.
      for (size_t i = 0; i < n; ++i) {
        std::vector<bool> one(n, false), allBut(n, true);
        one[i] = true;
        allBut[i] = false;
        subsets.push_back(one);
        subsets.push_back(allBut);
      }
    }
    for (const std::vector<bool>& keep : subsets) {
      std::string label = "batch " + std::to_string(j) + " keeping";
      for (size_t i = 0; i < n; ++i) label += keep[i] ? " 1" : " 0";
      ASSERT_TRUE(fatfault::CopySparse(image_.Path(), work));
      // Batches before j were flushed and are replayed in full, batch j only as far as keep
      // allows, and later ones not at all. Replaying in the recorded order matters where two
      // writes touch the same bytes, as the later one must win.
      for (size_t b = 0; b <= j; ++b) {
        for (size_t i = 0; i < batches[b].size(); ++i) {
          if (b < j || keep[i]) {
            ASSERT_TRUE(fatfault::PatchFile(work, batches[b][i].Offset, batches[b][i].Bytes));
          }
        }
      }
      ExpectRecoverable(work, label);
    }
  }
}

// The third batch shows where the link to the range lives: E when the first cluster moves, as the
// directory entry names it, and F when Vcn is above 0, as the preceding cluster's FAT entry does.
// The lambda makes each Name the test's suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Kinds, FatCrashTest,
                         testing::Values(CrashCase{"Fat32WholeFile", 32, "F.BIN", 0, 0, 3000, "B.DF.E.F"},
                                         CrashCase{"Fat32DirectoryWithChildren", 32, "D", 0, 0, 3000, "B.DF.E.F"},
                                         CrashCase{"Fat16MiddleRange", 16, "G.BIN", 3, 4, 2000, "B.DF.F.F"},
                                         CrashCase{"Fat16LastClusterOfFile", 16, "G.BIN", 9, 1, 2000, "B.DF.F.F"},
                                         CrashCase{"Fat16LastClusterOfVolume", 16, "F.BIN", 0, 0, 1, "B.DF.E.F"},
                                         CrashCase{"Fat16DirectoryWithChildren", 16, "D", 0, 0, 2000, "B.DF.E.F"},
                                         CrashCase{"Fat12AcrossFatSectors", 12, "F.BIN", 0, 0, 337, "B.DF.E.F"},
                                         CrashCase{"Fat12RangeTouchingOld", 12, "G.BIN", 5, 5, 0, "B.DF.F.F"},
                                         CrashCase{"Fat12DirectoryWithChildren", 12, "D", 0, 0, 601, "B.DF.E.F"}),
                         [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.Name); });

}  // namespace
