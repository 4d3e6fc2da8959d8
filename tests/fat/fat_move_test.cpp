// SPDX-License-Identifier: GPL-2.0-or-later
// Moves on real FAT images, checked with fsck.fat, mcopy and the test's own FAT reading.
#include <fcntl.h>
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

// How the test picks the first target cluster. Far takes the free run found from a given cluster
// on, VolumeEnd the last clusters of the volume, AfterOld and BeforeOld the clusters touching the
// item's old chain, and Cluster an exact number. All of these are FAT cluster numbers, which start
// at 2.
enum class Target { Far, VolumeEnd, AfterOld, BeforeOld, Cluster };

struct MoveCase {
  const char* Name;
  int FatBits;
  const char* Path;
  // Index into the item's chain, counted from 0, of the first cluster to move.
  uint64_t Vcn;
  uint32_t Count;  // 0: everything from Vcn on
  Target Where;
  uint32_t Cluster;  // Far: search from here; Cluster: exactly here
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.Name; }

// With -n fsck.fat only checks and leaves the image as it is. The exit status goes through the
// pointer, which must not be null, and the text is returned for the failure message.
std::string FsckOutput(const std::string& image, int* status) {
  const fatfault::CommandResult result = fatfault::RunCommand("fsck.fat -n " + fatfault::Quote(image));
  *status = result.Status;
  return result.Output;
}

// The chain as runs (first cluster, count), for comparison with the provider's extents.
std::vector<std::pair<uint32_t, uint32_t>> AsRuns(const std::vector<uint32_t>& chain) {
  // A cluster extends the last run only if it directly follows that run's end; any gap or step
  // back starts a new one. The chain 5, 6, 7, 10 becomes (5, 3), (10, 1).
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t c : chain) {
    if (!runs.empty() && runs.back().first + runs.back().second == c)
      ++runs.back().second;
    else
      runs.push_back({c, 1});
  }
  return runs;
}

// Brings the provider's extents into the form AsRuns gives, so that the provider's picture can be
// compared with the FAT as read from the file.
std::vector<std::pair<uint32_t, uint32_t>> ProviderRuns(posix::fat::FatVolume& volume, posix::NodeId node) {
  std::vector<posix::ExtentRun> extents;
  uint64_t firstVcn = 0;
  bool more = false;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // A failed query yields an empty list, which cannot equal the runs of a chain that has clusters,
  // so the comparing check fails.
  if (volume.Extents(node, 0, 100000, &extents, &firstVcn, &more) != 0) return runs;
  uint64_t vcn = firstVcn;
  for (const posix::ExtentRun& run : extents) {
    // An LCN counts from 0 and a cluster number from 2, hence the + 2. An extent stores where the
    // next one begins, so its length is the difference to the previous end: NextVcn values of 3
    // and 10 after a first VCN of 0 give lengths 3 and 7.
    runs.push_back({static_cast<uint32_t>(run.Lcn + 2), static_cast<uint32_t>(run.NextVcn - vcn)});
    vcn = run.NextVcn;
  }
  return runs;
}

// Holds no state; each case builds its own image in its own scratch folder.
class FatMoveTest : public testing::TestWithParam<MoveCase> {};

TEST_P(FatMoveTest, LeavesTheVolumeCleanAndEveryFileIdentical) {
  const MoveCase& c = GetParam();
  ScratchDir scratch;
  TestImage image;
  std::string error;
  ASSERT_TRUE(image.Build(scratch.File("v.img"), c.FatBits, ImageKib(c.FatBits), 1, StandardItems(), &error)) << error;

  // The old chain comes from the test's own reader and is taken before the volume is opened, so
  // the expectation does not rest on the code under test.
  RawFat before;
  ASSERT_TRUE(before.Load(image.Path()));
  const std::vector<uint32_t> oldChain = before.Chain(before.FirstCluster(c.Path));
  ASSERT_FALSE(oldChain.empty());
  // A count of 0 takes the rest of the chain: with 10 clusters and Vcn 3 that would be 7.
  const uint32_t count = c.Count ? c.Count : static_cast<uint32_t>(oldChain.size() - c.Vcn);
  uint32_t target = 0;
  switch (c.Where) {
    case Target::Far:
      target = before.FreeRun(c.Cluster, count);
      break;
    case Target::VolumeEnd:
      // The last cluster is ClusterCount + 1. With 1000 clusters and a count of 8 the target is
      // 994, and the range ends at 1001.
      target = before.ClusterCount + 2 - count;
      break;
    case Target::AfterOld:
      target = oldChain.back() + 1;
      break;
    case Target::BeforeOld:
      // The new range ends right before the old first cluster.
      target = oldChain.front() - count;
      break;
    case Target::Cluster:
      target = c.Cluster;
      break;
  }
  // FreeRun gives back the target itself only if the whole range is free from there. The check
  // keeps an unsuitable image from looking like a failed move.
  ASSERT_EQ(before.FreeRun(target, count), target) << "the fixture leaves no room at " << target;

  const bool isDirectory = std::string(c.Path) == "D";
  {
    // The session ends with this scope. The checks inside see the image in mid-session, those
    // after it see the image once the volume is closed.
    OpenedImage opened;
    ASSERT_TRUE(fatfault::OpenForMoves(image.Path(), &opened)) << opened.Error;
    const posix::NodeId node = fatfault::NodeAt(*opened.Volume, fatfault::ProviderPath(c.Path));
    ASSERT_NE(node, UINT64_MAX);
    // Move takes an LCN, so 2 is subtracted from the cluster number; 0 means success.
    ASSERT_EQ(opened.Volume->Move(node, c.Vcn, target - 2, count), 0u);

    // The file is read again while the volume is still open, so the new chain and the dirty flag
    // must already have reached it.
    RawFat during;
    ASSERT_TRUE(during.Load(image.Path()));
    EXPECT_TRUE(during.Dirty()) << "a session with moves marks the volume dirty until its clean end";
    // Later reads and moves rely on the provider's own picture of the chain.
    EXPECT_EQ(ProviderRuns(*opened.Volume, node), AsRuns(during.Chain(during.FirstCluster(c.Path))));

    // The byte range of the target clusters, used to tell copied data from metadata in the log of
    // writes.
    const uint64_t targetBegin = before.ClusterOffset(target);
    const uint64_t targetEnd = targetBegin + uint64_t(count) * before.BytesPerCluster();
    uint64_t metadata = 0;
    for (const fatfault::DeviceEvent& event : opened.Device->Events) {
      if (event.IsFlush) continue;
      // Only a write that lies wholly inside the target range counts as data; everything else,
      // including one that crosses its border, is added to the metadata.
      const bool data = event.Offset >= targetBegin && event.Offset + event.Length <= targetEnd;
      if (!data) metadata += event.Length;
      // A directory's copy may hold empty sectors, which land on empty clusters.
      if (!(data && isDirectory)) {
        EXPECT_EQ(event.UnchangedSectors, 0u) << "a write at " << event.Offset;
      }
    }
    // The limit does not grow with the size of the move: with 512-byte sectors it is 8192 bytes
    // for FATs, directory entries and flags together.
    EXPECT_LE(metadata, 16u * before.BytesPerSector) << "only the sectors that change are written";
  }

  RawFat after;
  ASSERT_TRUE(after.Load(image.Path()));
  EXPECT_FALSE(after.Dirty()) << "the clean end clears the dirty flag";
  EXPECT_TRUE(after.FatCopiesEqual());
  // The expected chain is the old one with only the moved part replaced. For a chain of 10 to 19,
  // Vcn 3, count 4 and target 2000 it is 10, 11, 12, 2000 to 2003, 17, 18, 19, so the links into
  // and out of the range are checked too.
  std::vector<uint32_t> expected = oldChain;
  for (uint32_t i = 0; i < count; ++i) expected[c.Vcn + i] = target + i;
  const uint32_t first = after.FirstCluster(c.Path);
  EXPECT_EQ(after.Chain(first), expected);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t old = oldChain[c.Vcn + i];
    // An old cluster that is still part of the expected chain is in use and left out of the check
    // for freed ones.
    if (std::find(expected.begin(), expected.end(), old) == expected.end()) {
      EXPECT_EQ(after.Entry(old), 0u) << "old cluster " << old << " is freed";
    }
  }
  // Only a move of a folder's first cluster changes the number that its own '.' and its
  // subfolders' '..' hold. In DotCluster's second argument 0 selects '.' and 1 selects '..'.
  if (std::string(c.Path) == "D" && c.Vcn == 0) {
    EXPECT_EQ(after.DotCluster(first, 0), target) << "the copy names itself in '.'";
    EXPECT_EQ(after.DotCluster(after.FirstCluster("D/S"), 1), target) << "children's '..' follow";
    EXPECT_EQ(after.DotCluster(after.FirstCluster("D/T"), 1), target);
  }

  int status = -1;
  const std::string fsck = FsckOutput(image.Path(), &status);
  EXPECT_EQ(status, 0) << fsck;
  // fsck.fat checks structure, not what files contain. Comparing the files catches a move that
  // linked the right clusters but copied the wrong bytes.
  EXPECT_EQ(image.DifferingFiles(image.Path()), std::vector<std::string>());
}

// F.BIN has 8 clusters, so from 337 it covers 337 to 344. The FAT12 entry of 341 starts at byte
// 341 + 170 = 511 and ends in byte 512, which forces an update of two FAT sectors for one entry.
INSTANTIATE_TEST_SUITE_P(Kinds, FatMoveTest,
                         testing::Values(MoveCase{"Fat32WholeFile", 32, "F.BIN", 0, 0, Target::Far, 1000},
                                         MoveCase{"Fat32MiddleRange", 32, "G.BIN", 3, 4, Target::Far, 2000},
                                         MoveCase{"Fat32LastClusterOfFile", 32, "G.BIN", 9, 1, Target::Far, 3000},
                                         MoveCase{"Fat32DirectoryWithChildren", 32, "D", 0, 0, Target::Far, 4000},
                                         MoveCase{"Fat32LastClusterOfVolume", 32, "F.BIN", 0, 0, Target::VolumeEnd, 0},
                                         MoveCase{"Fat32TouchingAfter", 32, "G.BIN", 0, 0, Target::AfterOld, 0},
                                         MoveCase{"Fat32TouchingBefore", 32, "F.BIN", 0, 0, Target::BeforeOld, 0},
                                         MoveCase{"Fat32RangeOverlapsKeptPart", 32, "G.BIN", 5, 5, Target::AfterOld, 0},
                                         MoveCase{"Fat16WholeFile", 16, "D/A.BIN", 0, 0, Target::Far, 1000},
                                         MoveCase{"Fat16DirectoryWithChildren", 16, "D", 0, 0, Target::Far, 3000},
                                         MoveCase{"Fat16LastClusterOfVolume", 16, "G.BIN", 0, 0, Target::VolumeEnd, 0},
                                         // 341's entry straddles the first and second FAT sector; odd and even entries.
                                         MoveCase{"Fat12AcrossFatSectors", 12, "F.BIN", 0, 0, Target::Cluster, 337},
                                         MoveCase{"Fat12OddTarget", 12, "D/A.BIN", 0, 3, Target::Cluster, 601},
                                         MoveCase{"Fat12EvenTarget", 12, "G.BIN", 2, 5, Target::Cluster, 900},
                                         MoveCase{"Fat12DirectoryWithChildren", 12, "D", 0, 0, Target::Cluster, 1201},
                                         MoveCase{"Fat12LastClusterOfVolume", 12, "F.BIN", 0, 0, Target::VolumeEnd, 0}),
                         [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.Name); });

// ---- requests that must be refused, leaving the volume untouched -----------------------------

struct RefusedCase {
  const char* Name;
  const char* Path;  // nullptr: the root; "?" : a node that does not exist
  uint64_t Vcn;
  uint32_t Count;
  // 0 stands for the first cluster of G.BIN, which is in use.
  int Target;  // >= 2: a cluster; -1: the moved item's own next cluster; -2: past the volume's end
  DWORD Error;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.Name; }

// Each case builds a fresh FAT16 image, so no request sees the effects of another.
class FatMoveRefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(FatMoveRefusedTest, AnswersItsErrorAndWritesNothing) {
  const RefusedCase& c = GetParam();
  ScratchDir scratch;
  TestImage image;
  std::string error;
  ASSERT_TRUE(image.Build(scratch.File("v.img"), 16, ImageKib(16), 1, StandardItems(), &error)) << error;
  RawFat raw;
  ASSERT_TRUE(raw.Load(image.Path()));
  // Taken before the volume is opened, so a write made while opening would show as well.
  std::vector<uint8_t> pristine = raw.Bytes();

  OpenedImage opened;
  ASSERT_TRUE(fatfault::OpenForMoves(image.Path(), &opened)) << opened.Error;
  // Node 0 is the root and stays selected when the case has no path. For "?" the number of nodes
  // is used, one past the last valid index.
  posix::NodeId node = 0;
  if (c.Path && std::string(c.Path) == "?")
    node = opened.Volume->Nodes().size();
  else if (c.Path)
    node = fatfault::NodeAt(*opened.Volume, fatfault::ProviderPath(c.Path));
  uint64_t lcn = 0;
  if (c.Target >= 2) lcn = uint64_t(c.Target) - 2;
  // The item's second cluster as an LCN. With a count of 4 the target range begins on a cluster
  // the item itself occupies.
  if (c.Target == -1) lcn = uint64_t(raw.FirstCluster(c.Path)) + 1 - 2;
  // The last valid LCN. With a count of 2 the range ends one cluster past the volume, so the start
  // alone would pass a range check.
  if (c.Target == -2) lcn = raw.ClusterCount - 1;
  // The in-use cluster: G.BIN's first cluster.
  if (c.Target == 0) lcn = uint64_t(raw.FirstCluster("G.BIN")) - 2;
  EXPECT_EQ(opened.Volume->Move(node, c.Vcn, lcn, c.Count), c.Error);
  // Not even the dirty flag or a flush may reach the device, so the request has to be checked
  // before a session is marked as begun.
  EXPECT_TRUE(opened.Device->Events.empty());
  // Replacing the object closes the volume before the file is read, so that anything written on
  // closing is part of the comparison.
  opened = OpenedImage();
  std::vector<uint8_t> now;
  ASSERT_TRUE(fatfault::ReadFileBytes(image.Path(), &now));
  EXPECT_TRUE(now == pristine) << "a refused move leaves every byte as it was";
}

// F.BIN's 8 clusters have the indexes 0 to 7: a range from 7 with count 2 needs index 8, and a
// start at 8 is already outside. A count of 0 is an error here and is passed on as it is, unlike
// in MoveCase, where the test turns it into the rest of the chain.
INSTANTIATE_TEST_SUITE_P(Requests, FatMoveRefusedTest,
                         testing::Values(RefusedCase{"TargetInUse", "F.BIN", 0, 1, 0, ERROR_ACCESS_DENIED},
                                         RefusedCase{"TargetOverlapsOwnClusters", "F.BIN", 0, 4, -1,
                                                     ERROR_ACCESS_DENIED},
                                         RefusedCase{"TargetPastVolumeEnd", "F.BIN", 0, 2, -2, ERROR_INVALID_PARAMETER},
                                         RefusedCase{"RangePastItemEnd", "F.BIN", 7, 2, 1500, ERROR_INVALID_PARAMETER},
                                         RefusedCase{"StartPastItemEnd", "F.BIN", 8, 1, 1500, ERROR_INVALID_PARAMETER},
                                         RefusedCase{"NoClusters", "F.BIN", 0, 0, 1500, ERROR_INVALID_PARAMETER},
                                         RefusedCase{"Root", nullptr, 0, 1, 1500, ERROR_ACCESS_DENIED},
                                         RefusedCase{"NoSuchNode", "?", 0, 1, 1500, ERROR_INVALID_HANDLE}),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.Name); });

// Opens the device directly instead of through OpenForMoves, because the file descriptor itself
// has to be read-only.
TEST(FatMoveSession, ReadOnlyVolumeAnswersWriteProtect) {
  ScratchDir scratch;
  TestImage image;
  std::string error;
  ASSERT_TRUE(image.Build(scratch.File("v.img"), 32, ImageKib(32), 1, StandardItems(), &error)) << error;
  const int fd = open(image.Path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto file = std::make_shared<posix::FileHandle>(fd);
  RawFat raw;
  ASSERT_TRUE(raw.Load(image.Path()));
  auto device = posix::MakeFileDevice(file, 0, raw.Bytes().size(), true);
  auto volume = posix::fat::FatVolume::Open(device, nullptr, &error);
  ASSERT_TRUE(volume) << error;
  const posix::NodeId node = fatfault::NodeAt(*volume, L"\\F.BIN");
  // The request names an existing file and a single cluster; the answer has to be the write
  // protection.
  EXPECT_EQ(volume->Move(node, 0, 5000, 1), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_EQ(device->WritesDone(), 0u);
}

// Reading the bitmap and flushing must not mark the volume dirty, since that flag belongs to
// sessions that move something.
TEST(FatMoveSession, AnalysisAloneWritesNothing) {
  ScratchDir scratch;
  TestImage image;
  std::string error;
  ASSERT_TRUE(image.Build(scratch.File("v.img"), 32, ImageKib(32), 1, StandardItems(), &error)) << error;
  // Shared with the session and kept after it, so the log can still be read once closing has added
  // its events.
  auto device = std::shared_ptr<fatfault::LoggingDevice>();
  {
    OpenedImage opened;
    ASSERT_TRUE(fatfault::OpenForMoves(image.Path(), &opened)) << opened.Error;
    device = opened.Device;
    uint8_t bitmap[1024];
    // The bitmap holds one bit per cluster, so 1024 bytes have room for 8192 of them.
    uint64_t n = 8192;
    EXPECT_EQ(opened.Volume->ReadBitmap(0, &n, bitmap), 0u);
    EXPECT_EQ(opened.Volume->Flush(), 0u);
  }
  // Flushes are allowed because they change nothing; a single write fails the check.
  EXPECT_TRUE(device->Events.empty() || std::all_of(device->Events.begin(), device->Events.end(),
                                                    [](const fatfault::DeviceEvent& e) { return e.IsFlush; }));
}

// Moves that depend on earlier ones in the same session: a folder, then a file whose entry moved
// with it, then a subfolder whose ".." was repointed, then the folder again.
TEST(FatMoveSession, LaterMovesSeeWhereEarlierOnesLeftThings) {
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE(bits);
    ScratchDir scratch;
    TestImage image;
    std::string error;
    ASSERT_TRUE(image.Build(scratch.File("v.img"), bits, ImageKib(bits), 1, StandardItems(), &error)) << error;
    // Declared outside the session's scope so the count outlives it.
    uint64_t bootWrites = 0;
    {
      OpenedImage opened;
      ASSERT_TRUE(fatfault::OpenForMoves(image.Path(), &opened)) << opened.Error;
      auto& volume = *opened.Volume;
      struct Step {
        const char* Path;
        uint64_t Vcn;
        uint32_t Count;
        uint32_t Cluster;
      };
      // Each step needs what an earlier one changed. A.BIN's entry must be written in D's new
      // cluster 700, not in the old one, and the second move of D must repoint the '..' of S,
      // which by then lies at 740. The last step splits a file that has already moved: its first
      // six clusters become 720, 721, 800, 801, 724, 725.
      const Step steps[] = {{"D", 0, 1, 700},         {"D/A.BIN", 0, 6, 720}, {"D/S", 0, 1, 740},
                            {"D/S/B.BIN", 1, 2, 760}, {"D", 0, 1, 780},       {"D/A.BIN", 2, 2, 800}};
      for (const Step& step : steps) {
        const posix::NodeId node = fatfault::NodeAt(volume, fatfault::ProviderPath(step.Path));
        ASSERT_NE(node, UINT64_MAX) << step.Path;
        // Fatal on failure, as the later steps would start from a wrong layout.
        ASSERT_EQ(volume.Move(node, step.Vcn, step.Cluster - 2, step.Count), 0u) << step.Path;
        RawFat raw;
        ASSERT_TRUE(raw.Load(image.Path()));
        // Compared after every step, so a stale picture is reported at the move that caused it and
        // not at a later one.
        EXPECT_EQ(ProviderRuns(volume, node), AsRuns(raw.Chain(raw.FirstCluster(step.Path)))) << step.Path;
      }
      // A write at offset 0 is one to the boot sector. The log is read before the session closes,
      // so clearing the flag at the end is not counted.
      for (const fatfault::DeviceEvent& event : opened.Device->Events)
        if (!event.IsFlush && event.Offset == 0) ++bootWrites;
    }
    EXPECT_EQ(bootWrites, 1u) << "the dirty flag is set once per session";
    RawFat raw;
    ASSERT_TRUE(raw.Load(image.Path()));
    EXPECT_FALSE(raw.Dirty());
    // D went to 700 and then to 780, so its entry, its own '.' and the '..' of S must all name the
    // second place.
    EXPECT_EQ(raw.FirstCluster("D"), 780u);
    EXPECT_EQ(raw.DotCluster(780, 0), 780u);
    EXPECT_EQ(raw.DotCluster(raw.FirstCluster("D/S"), 1), 780u);
    int status = -1;
    const std::string fsck = FsckOutput(image.Path(), &status);
    EXPECT_EQ(status, 0) << fsck;
    EXPECT_EQ(image.DifferingFiles(image.Path()), std::vector<std::string>());
  }
}

// A folder of three clusters whose later clusters move away; the entries that lived there are
// then rewritten where they went when their files move.
TEST(FatMoveSession, EntriesFollowTheFolderClustersTheyLiveIn) {
  for (int bits : {12, 32}) {
    SCOPED_TRACE(bits);
    std::vector<ImageItem> items = {{"M", 0, true}};
    // Sizes run from 600 to 873 bytes, so each file takes two 512-byte clusters. With '.' and '..'
    // the folder has 42 entries of 32 bytes, 1344 bytes in all, which need three clusters.
    for (int i = 0; i < 40; ++i) items.push_back({"M/F" + std::to_string(i) + ".BIN", 600 + size_t(i) * 7});
    ScratchDir scratch;
    TestImage image;
    std::string error;
    ASSERT_TRUE(image.Build(scratch.File("v.img"), bits, ImageKib(bits), 1, items, &error)) << error;
    RawFat raw;
    ASSERT_TRUE(raw.Load(image.Path()));
    const std::vector<uint32_t> folder = raw.Chain(raw.FirstCluster("M"));
    ASSERT_GE(folder.size(), 3u);
    {
      OpenedImage opened;
      ASSERT_TRUE(fatfault::OpenForMoves(image.Path(), &opened)) << opened.Error;
      auto& volume = *opened.Volume;
      const posix::NodeId m = fatfault::NodeAt(volume, L"\\M");
      // Moves all but the first cluster, so M's own entry keeps its start while the entries in the
      // later clusters change place.
      ASSERT_EQ(volume.Move(m, 1, 900 - 2, static_cast<uint32_t>(folder.size() - 1)), 0u);
      uint32_t to = 950;
      // With 16 entries to a cluster and the files in list order, 39 and 30 have their entries in
      // the folder's third cluster, 20 in the second and 0 in the first, which has not moved yet.
      for (int i : {39, 30, 20, 0}) {
        const std::string path = "M/F" + std::to_string(i) + ".BIN";
        const posix::NodeId node = fatfault::NodeAt(volume, fatfault::ProviderPath(path));
        ASSERT_EQ(volume.Move(node, 0, to - 2, 2), 0u) << path;
        // A step of 4 leaves two clusters between files of two: the targets are 950, 954, 958 and
        // 962.
        to += 4;
      }
      // Now the first cluster moves as well, which changes M's start. F35's entry lies in a part
      // moved earlier and must still be found there by the next move.
      ASSERT_EQ(volume.Move(m, 0, 990 - 2, 1), 0u);
      ASSERT_EQ(volume.Move(fatfault::NodeAt(volume, L"\\M\\F35.BIN"), 0, 1000 - 2, 2), 0u);
    }
    // Read again after the session closed. The start clusters come from the directory entries on
    // disk, so an entry written to an abandoned folder cluster would show its old value here.
    ASSERT_TRUE(raw.Load(image.Path()));
    EXPECT_EQ(raw.FirstCluster("M/F39.BIN"), 950u);
    EXPECT_EQ(raw.FirstCluster("M/F0.BIN"), 962u);
    EXPECT_EQ(raw.FirstCluster("M/F35.BIN"), 1000u);
    int status = -1;
    const std::string fsck = FsckOutput(image.Path(), &status);
    EXPECT_EQ(status, 0) << fsck;
    EXPECT_EQ(image.DifferingFiles(image.Path()), std::vector<std::string>());
  }
}

// FSInfo keeps its free count (a move frees what it takes) and a hint that points at a free cluster.
TEST(FatMoveSession, KeepsFsInfoRight) {
  ScratchDir scratch;
  TestImage image;
  std::string error;
  ASSERT_TRUE(image.Build(scratch.File("v.img"), 32, ImageKib(32), 1, StandardItems(), &error)) << error;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fatfault::ReadFileBytes(image.Path(), &bytes));
  // Bytes 48 and 49 of a FAT32 boot sector hold the number of the FSInfo sector. Inside that
  // sector the free count is at 488 and the hint for the next free cluster at 492.
  const size_t info = size_t(bytes[48] | (bytes[49] << 8)) * 512;
  // Reads a little-endian value from the buffer captured by reference, so after the buffer is
  // filled again below it returns the new contents.
  auto get32 = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  const uint32_t freeBefore = get32(info + 488);
  const uint32_t target = 5000;
  // Puts the hint at 5002, inside the range 5000 to 5007 that the move is about to take, so that
  // leaving it alone would be wrong.
  for (int i = 0; i < 4; ++i) bytes[info + 492 + i] = static_cast<uint8_t>((target + 2) >> (8 * i));
  ASSERT_TRUE(fatfault::WriteFileBytes(image.Path(), bytes));
  RawFat raw;
  ASSERT_TRUE(raw.Load(image.Path()));
  const uint32_t oldFirst = raw.FirstCluster("F.BIN");
  {
    OpenedImage opened;
    ASSERT_TRUE(fatfault::OpenForMoves(image.Path(), &opened)) << opened.Error;
    ASSERT_EQ(opened.Volume->Move(fatfault::NodeAt(*opened.Volume, L"\\F.BIN"), 0, target - 2, 8), 0u);
  }
  ASSERT_TRUE(fatfault::ReadFileBytes(image.Path(), &bytes));
  // The move takes 8 clusters and frees 8, so the count must come out the same.
  EXPECT_EQ(get32(info + 488), freeBefore);
  EXPECT_EQ(get32(info + 492), oldFirst) << "the hint moves off the clusters just taken";
  int status = -1;
  const std::string fsck = FsckOutput(image.Path(), &status);
  EXPECT_EQ(status, 0) << fsck;
}

}  // namespace
