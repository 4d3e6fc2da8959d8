// SPDX-License-Identifier: GPL-2.0-or-later
// Moves of every kind on exFAT images written by exfat-fuse, stopped for real right after each of
// their writes, or failing at each write and each flush: fsck.exfat finds only what an interrupted
// move may leave, repairs it, every file reads back identical through exfat-fuse, and the volume
// takes further moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "platform/posix/little_endian.h"
#include "platform/posix/utf16_text.h"
#include "platform/posix/volumes/exfat/exfat_volume.h"
#include "tests/exfat/exfat_test_support.h"

namespace {

using exfatcheck::RawExfat;
using exfatcheck::RawItem;
using exfatcheck::WriteStep;
using posix::exfat::ExfatVolume;

// Runs one cluster move on a fresh copy of a prebuilt image and checks the result with fsck.exfat,
// a raw parse and a full read of its files. Each parameter picks its move from the raw parse of
// the base image, so the move fits every copy. The tests let it finish, stop it after each write
// in a child process, or fail each write and flush in turn. Stopped and failed moves share one
// check: repair, compare all files, then move another item. A last test changes the image behind
// an open volume and expects its next move to refuse.
struct Opened {
  std::shared_ptr<fatfault::LoggingDevice> Device;
  std::shared_ptr<ExfatVolume> Volume;
  std::vector<std::string> Problems;
  std::string Error;
};

bool OpenImage(const std::string& path, Opened* out) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  auto file = std::make_shared<posix::FileHandle>(fd);
  struct stat info {};
  fstat(fd, &info);
  out->Device = std::make_shared<fatfault::LoggingDevice>(
      posix::MakeFileDevice(file, 0, static_cast<uint64_t>(info.st_size), false));
  out->Volume = ExfatVolume::Open(out->Device, &out->Problems, &out->Error);
  // A volume that opens read-only counts as a failure, because every caller goes on to move
  // something.
  return out->Volume && !out->Volume->IsReadOnly();
}

// Turns "dir/a" into "\dir\a", the form of the node paths, and returns the index of the listed
// node with that path as its id, or UINT64_MAX if there is none.
posix::NodeId NodeAt(const ExfatVolume& volume, const std::string& path) {
  const std::wstring wanted = L"\\" + posix::WideOfUtf8(path);
  std::wstring backslashed = wanted;
  for (wchar_t& c : backslashed) c = c == L'/' ? L'\\' : c;
  for (size_t i = 0; i < volume.Nodes().size(); ++i)
    if (volume.Nodes()[i].Path == backslashed && volume.Nodes()[i].Listed) return i;
  return UINT64_MAX;
}

// One move: the item, the clusters taken and where they go, chosen on the image as built.
struct Request {
  std::string Path;
  // First cluster of the item to move, counted from 0 within the item.
  uint64_t Vcn = 0;
  uint32_t Count = 0;
  // Numbered from 2 as in the FAT, while Move counts from 0; MoveOn subtracts the 2. SetUp takes 0
  // to mean that no free run was found.
  uint32_t Target = 0;  // cluster
};

struct Kind {
  const char* Name;
  int Layout;  // which image
  // Called in SetUp on the base image; the target it finds is free in each copy too, since the
  // copies start out identical.
  std::function<Request(const RawExfat&)> Pick;
  bool CrossesSector;    // the item's File and Stream Extension entries lie in two sectors
  const char* NewSetIn;  // for a crossing set: "file", "stream" or "other" sector
};

// Counts from 0, so the sixth file is Sixth(5). These names fit one name entry, which gives the
// sets of three entries that the layouts rely on.
std::string Sixth(int i) { return "x/file " + std::to_string(i) + ".bin"; }

// Layout 0: contiguous and chained files and a folder. Layouts 1 to 3: a folder x whose sixth
// file's entry set crosses from sector 0 into sector 1 (sets of three entries from slot 0), with
// free entries in sector 0 (1), only in sector 1 (2), or only in a later sector (3).
std::vector<WriteStep> Steps(int layout) {
  std::vector<WriteStep> steps;
  if (layout == 0) {
    steps.push_back({WriteStep::Dir, "dir"});
    // Each round puts clusters of other files between two appends to chained.bin, which ends up
    // with six clusters in pieces.
    for (int i = 0; i < 3; ++i) {
      steps.push_back({WriteStep::Append, "chained.bin", 4096 * 2});
      steps.push_back({WriteStep::Append, "other.bin", 4096});
      steps.push_back({WriteStep::Append, "dir/child " + std::to_string(i) + ".txt", 3000});
    }
    // Makes the folder span several clusters: 143 files with sets of 96 bytes take 13728 bytes, so
    // four clusters of 4096.
    for (int i = 0; i < 140; ++i) steps.push_back({WriteStep::Append, "dir/n" + std::to_string(i), 10});
    steps.push_back({WriteStep::Append, "contiguous.bin", 4096 * 4});
    return steps;
  }
  steps.push_back({WriteStep::Dir, "x"});
  // A sector holds 16 entries. Six sets fill slots 0 to 17, so the sixth has its File entry in
  // slot 15 and its Stream Extension in slot 16, and slots 18 to 31 of sector 1 stay free. Eleven
  // sets fill slots 0 to 32, which leaves no room before sector 2.
  const int files = layout == 3 ? 11 : 6;
  // Ten bytes more than a cluster give each file two clusters, the count that the crossing kinds
  // move.
  for (int i = 0; i < files; ++i) steps.push_back({WriteStep::Append, Sixth(i), 4096 + 10});
  // Lies in the root, so it takes no entry slots in x; ExpectRepairedAndWhole moves it later.
  steps.push_back({WriteStep::Append, "spare.bin", 4096});
  // Frees slots 9 to 11, room for exactly one set of three in sector 0.
  if (layout == 1) steps.push_back({WriteStep::Remove, Sixth(3)});
  return steps;
}

uint32_t Free(const RawExfat& raw, uint32_t n) { return raw.FreeRun(raw.ClusterCount / 2, n); }

const Kind kKinds[] = {
    {"ContiguousFileWhole", 0,
     [](const RawExfat& raw) {
       return Request{"contiguous.bin", 0, 4, Free(raw, 4)};
     },
     false, ""},
    {"ChainedFileMiddle", 0,
     [](const RawExfat& raw) {
       // Moves clusters 2 and 3 of six, so the file stays chained and its FAT links must change on
       // both sides of the moved run.
       return Request{"chained.bin", 2, 2, Free(raw, 2)};
     },
     false, ""},
    {"ContiguousTurnsChained", 0,
     [](const RawExfat& raw) {
       // Takes the middle two of four clusters, which leaves three pieces: the item must get a FAT
       // chain it did not need before.
       return Request{"contiguous.bin", 1, 2, Free(raw, 2)};
     },
     false, ""},
    {"ChainedTurnsContiguous", 0,
     [](const RawExfat& raw) {
       // Brings all six clusters into one run, after which the item must be marked as needing no
       // FAT chain.
       return Request{"chained.bin", 0, 6, Free(raw, 6)};
     },
     false, ""},
    {"FolderWhole", 0,
     [](const RawExfat& raw) {
       // The folder's length follows from its entries, so the count is read from the image.
       const uint32_t n = uint32_t(raw.Find("dir")->Clusters.size());
       return Request{"dir", 0, n, Free(raw, n)};
     },
     false, ""},
    {"CrossingSetRoomInFileSector", 1,
     [](const RawExfat& raw) {
       return Request{Sixth(5), 0, 2, Free(raw, 2)};
     },
     true, "file"},
    {"CrossingSetRoomInStreamSector", 2,
     [](const RawExfat& raw) {
       return Request{Sixth(5), 0, 2, Free(raw, 2)};
     },
     true, "stream"},
    {"CrossingSetRoomElsewhere", 3,
     [](const RawExfat& raw) {
       return Request{Sixth(5), 0, 2, Free(raw, 2)};
     },
     true, "other"},
};

// The built images, once per layout, with the files they hold.
struct Built {
  std::string Path;
  std::map<std::string, std::vector<uint8_t>> Files;
};
// Builds a layout at its first use and keeps it for the whole process. The reference stays valid
// when other layouts are added, since std::map does not move its elements. A failed build is kept
// as well, with an empty Path, so later tests of that layout fail at once in SetUp.
const Built& Image(int layout) {
  static fatfault::ScratchDir dir;
  static std::map<int, Built> built;
  auto it = built.find(layout);
  if (it != built.end()) return it->second;
  Built image;
  image.Path = dir.File("layout" + std::to_string(layout) + ".img");
  std::string error;
  if (!exfatcheck::BuildImage(image.Path, 16, 4, Steps(layout), 3 + layout, &error) ||
      !exfatcheck::ReadAllFiles(image.Path, &image.Files, &error))
    image.Path.clear();
  return built[layout] = image;
}

class ExfatMoveKinds : public ::testing::TestWithParam<Kind> {
 protected:
  // The skip comes first because building the images needs exfat-fuse. A fatal failure here keeps
  // the test body from running with a request that was never filled in.
  void SetUp() override {
    SKIP_WITHOUT_FUSE();
    base_ = &Image(GetParam().Layout);
    ASSERT_FALSE(base_->Path.empty()) << "the image could not be built";
    ASSERT_TRUE(raw_.Load(base_->Path));
    request_ = GetParam().Pick(raw_);
    const RawItem* item = raw_.Find(request_.Path);
    ASSERT_NE(item, nullptr) << request_.Path;
    ASSERT_NE(request_.Target, 0u);
    // Entries holds byte offsets, the File entry first and the Stream Extension second. This
    // proves that the builder really placed the set as the kind claims, without which the crossing
    // kinds would test nothing special.
    EXPECT_EQ(item->Entries[0] / 512 != item->Entries[1] / 512, GetParam().CrossesSector);
  }

  // Moves run on copies only, so the base image that all tests share stays as built.
  std::string Fresh(const std::string& name) {
    const std::string path = scratch_.File(name);
    EXPECT_TRUE(fatfault::CopySparse(base_->Path, path));
    return path;
  }
  DWORD MoveOn(Opened& opened) {
    const posix::NodeId node = NodeAt(*opened.Volume, request_.Path);
    if (node == UINT64_MAX) return ERROR_FILE_NOT_FOUND;
    return opened.Volume->Move(node, request_.Vcn, request_.Target - 2, request_.Count);
  }
  // After fsck.exfat -y the volume is clean, holds every file as it was, and takes another move.
  void ExpectRepairedAndWhole(const std::string& image) {
    const exfatcheck::FsckResult repaired = exfatcheck::Fsck(image, true);
    // The repairing run may report errors it corrected through a nonzero status, so only -1 fails
    // here; the check-only run after it decides.
    EXPECT_NE(repaired.Status, -1);
    const exfatcheck::FsckResult clean = exfatcheck::Fsck(image, false);
    EXPECT_TRUE(clean.Clean()) << clean.Output;
    std::map<std::string, std::vector<uint8_t>> files;
    std::string error;
    ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &files, &error)) << error;
    // Comparing whole maps catches missing and extra files as well as changed contents.
    EXPECT_TRUE(files == base_->Files) << "a file differs or is missing";
    RawExfat now;
    ASSERT_TRUE(now.Load(image));
    Opened opened;
    ASSERT_TRUE(OpenImage(image, &opened)) << opened.Error << (opened.Problems.empty() ? "" : opened.Problems[0]);
    // An item that the tested move did not touch, present in the layout at hand.
    const std::string other = GetParam().Layout == 0 ? "other.bin" : "spare.bin";
    const RawItem* item = now.Find(other);
    ASSERT_NE(item, nullptr);
    const uint32_t n = uint32_t(item->Clusters.size());
    EXPECT_EQ(opened.Volume->Move(NodeAt(*opened.Volume, other), 0, now.FreeRun(2, n) - 2, n), 0u);
    // The session ends before fsck.exfat and the raw parse look at the image, so they see what it
    // leaves behind.
    opened.Volume.reset();
    EXPECT_TRUE(exfatcheck::Fsck(image, false).Clean());
    RawExfat after;
    ASSERT_TRUE(after.Load(image));
    EXPECT_TRUE(after.Leaked().empty()) << "a session leaves clusters that nothing holds";
  }

  // Points into the cache of Image, which outlives the test.
  const Built* base_ = nullptr;
  // The base image before any move, from which the expected clusters and entry sectors are taken.
  RawExfat raw_;
  Request request_;
  fatfault::ScratchDir scratch_;
};

TEST_P(ExfatMoveKinds, CompletesCleanlyWritingOnlyChangedSectors) {
  const std::string image = Fresh("whole.img");
  Opened opened;
  ASSERT_TRUE(OpenImage(image, &opened)) << opened.Error;
  ASSERT_EQ(MoveOn(opened), 0u);
  // The move must end with a flush, or its last writes could still be lost after it reported
  // success.
  EXPECT_EQ(opened.Device->Events.back().IsFlush, true);
  uint64_t unchanged = 0;
  for (const fatfault::DeviceEvent& event : opened.Device->Events) unchanged += event.UnchangedSectors;
  // The copy may hold sectors equal to what the free clusters held; nothing else is rewritten as it was.
  const uint64_t copied = uint64_t(request_.Count) * raw_.BytesPerCluster / 512;
  EXPECT_LE(unchanged, copied);
  opened.Volume.reset();
  EXPECT_TRUE(exfatcheck::Fsck(image, false).Clean());
  RawExfat after;
  ASSERT_TRUE(after.Load(image));
  const RawItem* item = after.Find(request_.Path);
  ASSERT_NE(item, nullptr);
  const RawItem* was = raw_.Find(request_.Path);
  std::vector<uint32_t> expected = was->Clusters;
  // Only the moved range changes: with Vcn 1 and Count 2, positions 1 and 2 become Target and
  // Target + 1, while 0 and 3 keep their clusters.
  for (uint32_t i = 0; i < request_.Count; ++i) expected[request_.Vcn + i] = request_.Target + i;
  EXPECT_EQ(item->Clusters, expected);
  EXPECT_EQ(item->NoFatChain, item->Fragments() == 1) << "NoFatChain follows whether the item is contiguous";
  EXPECT_TRUE(after.Leaked().empty());
  // Bit value 2 is the dirty flag, which must be clear again once the session has ended.
  EXPECT_EQ(after.VolumeFlags & 2, 0);
  if (GetParam().CrossesSector) {
    const uint64_t fileSector = was->Entries[0] / 512, streamSector = was->Entries[1] / 512;
    const uint64_t now = item->Entries[0] / 512;
    EXPECT_EQ(item->Entries[0] / 512, item->Entries[1] / 512) << "the new set must not cross";
    // Names the new set's sector by where the old set's two first entries were, to compare it with
    // the kind's expectation.
    const std::string where = now == fileSector ? "file" : now == streamSector ? "stream" : "other";
    EXPECT_EQ(where, GetParam().NewSetIn);
  }
  std::map<std::string, std::vector<uint8_t>> files;
  std::string error;
  ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &files, &error)) << error;
  EXPECT_TRUE(files == base_->Files);
}

TEST_P(ExfatMoveKinds, StoppedAfterEachWriteLosesNothing) {
  // How many writes the whole move takes.
  uint64_t writes = 0;
  {
    // An undisturbed run on an identical copy gives the number of writes, and so the number of
    // stops to try.
    const std::string image = Fresh("count.img");
    Opened opened;
    ASSERT_TRUE(OpenImage(image, &opened));
    ASSERT_EQ(MoveOn(opened), 0u);
    writes = opened.Device->WritesDone();
  }
  ASSERT_GE(writes, 4u);
  for (uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE("stopped after write " + std::to_string(k) + " of " + std::to_string(writes));
    const std::string image = Fresh("stop" + std::to_string(k) + ".img");
    // The stop ends the process that makes the move, so it runs in a child while the test goes on.
    // The stop is set only after the image is open; the returned texts appear only if the child
    // was not stopped.
    const fatfault::ChildEnd end = fatfault::RunInChild([&]() -> std::string {
      Opened opened;
      if (!OpenImage(image, &opened)) return "open failed";
      fatfault::StopAfterWrite(*opened.Device, k);
      return "move returned " + std::to_string(MoveOn(opened));
    });
    ASSERT_TRUE(end.Stopped()) << end.Report;
    // The check without repair must come first, while the traces of the interrupted move are still
    // there. Which lines are allowed depends on whether the entry set crossed sectors.
    const exfatcheck::FsckResult checked = exfatcheck::Fsck(image, false);
    EXPECT_EQ(exfatcheck::UnexpectedFsckLines(checked.Output, GetParam().CrossesSector), std::vector<std::string>{})
        << checked.Output;
    ExpectRepairedAndWhole(image);
  }
}

TEST_P(ExfatMoveKinds, AFailedWriteOrFlushReturnsItsErrorAndLosesNothing) {
  uint64_t writes = 0, flushes = 0;
  {
    const std::string image = Fresh("count.img");
    Opened opened;
    ASSERT_TRUE(OpenImage(image, &opened));
    ASSERT_EQ(MoveOn(opened), 0u);
    writes = opened.Device->WritesDone();
    flushes = opened.Device->Flushes;
  }
  for (uint64_t k = 1; k <= writes + flushes; ++k) {
    // One counter covers both kinds of failure: with 5 writes and 3 flushes, k from 1 to 5 fails
    // that write, and k from 6 to 8 fails flush 1 to 3.
    const bool flush = k > writes;
    const uint64_t n = flush ? k - writes : k;
    SCOPED_TRACE(std::string(flush ? "flush " : "write ") + std::to_string(n));
    const std::string image = Fresh("fail" + std::to_string(k) + ".img");
    {
      // This scope ends the session before the image is repaired and read.
      Opened opened;
      ASSERT_TRUE(OpenImage(image, &opened));
      if (flush) {
        opened.Device->FailingFlush = n;
        opened.Device->FlushError = ERROR_WRITE_FAULT;
      } else {
        fatfault::FailWrite(*opened.Device, n, ERROR_WRITE_FAULT);
      }
      EXPECT_EQ(MoveOn(opened), DWORD(ERROR_WRITE_FAULT));
      EXPECT_TRUE(opened.Volume->IsReadOnly()) << "nothing more may be written after a failed write";
    }
    ExpectRepairedAndWhole(image);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExfatMoveKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.Name); });

}  // namespace

namespace {

// Another program that changes the image after it was opened (exFAT checkers and drivers take no
// lock) makes the next move refuse before it writes, and the volume read-only with the reason.
TEST(ExfatOtherWriter, AChangeBehindTheVolumeStopsItsMoves) {
  SKIP_WITHOUT_FUSE();
  const Built& base = Image(0);
  ASSERT_FALSE(base.Path.empty());
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img");
  ASSERT_TRUE(fatfault::CopySparse(base.Path, image));
  RawExfat raw;
  ASSERT_TRUE(raw.Load(image));
  Opened opened;
  ASSERT_TRUE(OpenImage(image, &opened));
  // Mark the target cluster in use in the bitmap, as another writer allocating it would.
  const uint32_t target = Free(raw, 4);
  std::vector<uint8_t> bytes = raw.Bytes();
  // Zero stands for not found; it cannot be a real result, as the boot sector lies there.
  uint64_t byte = 0;
  for (uint32_t at = 0; at < raw.BytesPerCluster; at += 32) {
    const uint8_t* e = bytes.data() + raw.ClusterOffset(raw.RootCluster) + at;
    // Entry type 0x81 describes the allocation bitmap, with its first cluster at byte 20. Bit 0
    // stands for cluster 2, so cluster 1002 is bit 1000: byte 125, bit 0.
    if (e[0] == 0x81) byte = raw.ClusterOffset(posix::ReadLe32(e + 20)) + (target - 2) / 8;
  }
  ASSERT_NE(byte, 0u);
  // The volume is already open here, so what it read earlier no longer matches the image.
  ASSERT_TRUE(fatfault::PatchFile(image, byte, {uint8_t(bytes[byte] | (1u << ((target - 2) % 8)))}));
  std::vector<uint8_t> changed;
  // Taken after the foreign change, so that any later difference comes from the volume itself.
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &changed));
  const posix::NodeId node = NodeAt(*opened.Volume, "contiguous.bin");
  EXPECT_EQ(opened.Volume->Move(node, 0, target - 2, 4), DWORD(ERROR_FILE_CORRUPT));
  EXPECT_TRUE(opened.Volume->IsReadOnly());
  EXPECT_FALSE(opened.Volume->ReadOnlyReason().empty());
  // Ending the session before the comparison also catches anything written on closing.
  opened.Volume.reset();
  std::vector<uint8_t> after;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &after));
  EXPECT_TRUE(after == changed) << "the volume was written after another program changed it";
}

}  // namespace
