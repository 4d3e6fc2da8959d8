// SPDX-License-Identifier: GPL-2.0-or-later
// Moves on NTFS images made by mkntfs and written by the ntfs-3g FUSE driver: each kind of move
// completes; stopped for real right after each of its writes, or with the MFT record's write torn
// after its first sector, the next open mends the volume from the journal (ntfsresize clean, every
// item identical, no journal left); a failed write or flush returns its error and loses nothing;
// moves that would need more room in the record are refused without a byte written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "platform/posix/volumes/ntfs/ntfs_journal.h"
#include "platform/posix/volumes/ntfs/ntfs_volume.h"
#include "tests/exfat/exfat_test_support.h"
#include "tests/ntfs/ntfs_move_support.h"
#include "tests/ntfs/ntfs_reading.h"
#include "tests/support/fat_fault.h"

namespace {

using fatfault::Quote;
using ntfsmove::ItemFacts;

#define SKIP_WITHOUT_NTFS_FUSE()                                                         \
  do {                                                                                   \
    if (!ntfstest::FuseAvailable()) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here"; \
  } while (0)

struct Base {
  std::string Image, Error;
  std::map<std::string, std::string> Contents;
};

// The image, built once per test program, and where the journals of its copies go.
const Base& TheBase() {
  static fatfault::ScratchDir dir;
  static const Base base = [] {
    Base b;
    b.Image = dir.File("base.img");
    if (ntfsmove::BuildMoveImage(b.Image, dir.File("mnt"), &b.Error))
      ntfsmove::ReadContents(b.Image, &b.Contents, &b.Error);
    return b;
  }();
  return base;
}

// ntfsresize finds nothing wrong, every item holds what it held in the base image, the dirty flag is clear.
void ExpectCleanAndWhole(const std::string& image) {
  std::string output, error;
  EXPECT_EQ(ntfsmove::Ntfsresize(image, &output), 0) << output;
  std::map<std::string, std::string> contents;
  ASSERT_TRUE(ntfsmove::ReadContents(image, &contents, &error)) << error;
  EXPECT_TRUE(contents == TheBase().Contents) << "an item differs";
  EXPECT_FALSE(ntfsmove::Dirty(image));
}

// A copy of the image opened through a device that records (and can fail) its writes and flushes.
struct Opened {
  std::shared_ptr<fatfault::LoggingDevice> Device;
  posix::OpenedVolume Volume;
};

std::shared_ptr<posix::BlockDevice> FileDevice(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  fstat(fd, &info);
  return posix::MakeFileDevice(std::make_shared<posix::FileHandle>(fd), 0, uint64_t(info.st_size), false);
}

bool Open(const std::string& path, Opened* out) {
  auto device = FileDevice(path);
  if (!device) return false;
  out->Device = std::make_shared<fatfault::LoggingDevice>(device);
  out->Volume = posix::ntfs::OpenNtfsVolume(out->Device);
  return out->Volume.Provider && out->Volume.Problems.empty() && !out->Volume.Provider->IsReadOnly();
}

// Passes writes on until the k-th, of which only the first sector reaches the disk; then the process ends.
class TearingDevice : public posix::BlockDevice {
 public:
  TearingDevice(std::shared_ptr<posix::BlockDevice> inner, uint64_t k)
      : BlockDevice(inner->Size(), false), inner_(std::move(inner)), k_(k) {}

 protected:
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    return inner_->Read(offset, buffer, length);
  }
  uint32_t WriteAt(uint64_t offset, const void* buffer, size_t length) override {
    if (++writes_ == k_) {
      inner_->Write(offset, buffer, std::min<size_t>(length, 512));
      _exit(fatfault::kStoppedStatus);
    }
    return inner_->Write(offset, buffer, length);
  }
  uint32_t FlushAll() override { return inner_->Flush(); }

 private:
  std::shared_ptr<posix::BlockDevice> inner_;
  uint64_t k_, writes_ = 0;
};

struct Request {
  std::string Path;
  uint64_t Vcn = 0;
  uint32_t Count = 0;
  uint64_t Lcn = 0;
};

uint64_t RealIn(const ItemFacts& facts, uint64_t vcn, uint64_t count) {
  uint64_t real = 0;
  for (const ntfsmove::Run& run : facts.Runs) {
    const uint64_t begin = std::max(vcn, run.Vcn), end = std::min(vcn + count, run.Vcn + run.Length);
    if (run.Lcn >= 0 && end > begin) real += end - begin;
  }
  return real;
}

uint64_t End(const ItemFacts& facts) {
  return facts.Runs.empty() ? 0 : facts.Runs.back().Vcn + facts.Runs.back().Length;
}

// A request for [vcn, vcn + count) of an item (count 0: to its end) to free clusters past the middle.
Request Pick(const std::string& image, const std::string& path, uint64_t vcn, uint64_t count) {
  ItemFacts facts;
  std::string error;
  if (!ntfsmove::Facts(image, path, &facts, &error)) return Request{};
  if (count == 0) count = End(facts) - vcn;
  uint64_t lcn = 0;
  if (!ntfsmove::FreeRun(image, RealIn(facts, vcn, count), ntfsmove::TotalClusters(image) / 2, &lcn)) return Request{};
  return Request{path, vcn, uint32_t(count), lcn};
}

struct Kind {
  const char* Name;
  std::string Path;
  uint64_t Vcn, Count;  // Count 0: to the end
};

// The compressed file holds 2 real clusters at the start of each 16-cluster unit; [8, 40) takes the
// real clusters of two units and the holes between them.
const Kind kKinds[] = {
    {"ContiguousToContiguous", "contiguous.bin", 0, 0},
    {"MergingRuns", "grown 1.bin", 0, 0},
    {"FolderIndex", "folder", 0, 0},
    {"Sparse", "sparse.bin", 0, 0},
    {"CompressedAcrossUnits", "c/compressed.bin", 8, 32},
};

class NtfsMoveKinds : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NTFS_FUSE();
    ASSERT_TRUE(TheBase().Error.empty()) << TheBase().Error;
    setenv("XDG_STATE_HOME", scratch_.File("state").c_str(), 1);
    request_ = Pick(TheBase().Image, GetParam().Path, GetParam().Vcn, GetParam().Count);
    ASSERT_NE(request_.Count, 0u) << "no request for " << GetParam().Path;
    ASSERT_TRUE(ntfsmove::Facts(TheBase().Image, request_.Path, &facts_, &error_)) << error_;
  }
  void TearDown() override { unsetenv("XDG_STATE_HOME"); }

  std::string Fresh(const std::string& name) {
    // No journal of an earlier state may meet this copy: they all carry the same serial number.
    fatfault::RunCommand("rm -rf " + Quote(scratch_.File("state")));
    const std::string path = scratch_.File(name);
    EXPECT_TRUE(fatfault::CopySparse(TheBase().Image, path));
    return path;
  }
  DWORD MoveOn(posix::VolumeProvider& volume) {
    return volume.Move(facts_.Record, request_.Vcn, request_.Lcn, request_.Count);
  }
  std::string JournalPath() const {
    posix::ntfs::VolumeKey key;
    auto device = FileDevice(TheBase().Image);
    if (!device || !posix::ntfs::ReadVolumeKey(*device, &key)) return std::string();
    return posix::ntfs::JournalFolder() + "/" + posix::ntfs::JournalName(key);
  }
  // The next open mends the volume: it opens writable and clean, and once closed ntfsresize finds
  // nothing wrong, every item holds what it held, and neither the journal nor the dirty flag is left.
  void ExpectMended(const std::string& image) {
    {
      Opened opened;
      ASSERT_TRUE(Open(image, &opened)) << opened.Volume.Error
                                        << (opened.Volume.Problems.empty() ? "" : opened.Volume.Problems[0]);
    }
    ExpectCleanAndWhole(image);
    EXPECT_NE(access(JournalPath().c_str(), F_OK), 0) << "the journal is left";
  }

  fatfault::ScratchDir scratch_;
  Request request_;
  ItemFacts facts_;
  std::string error_;
};

TEST_P(NtfsMoveKinds, CompletesWithTheRunsAsked) {
  const std::string image = Fresh("whole.img");
  {
    Opened opened;
    ASSERT_TRUE(Open(image, &opened)) << opened.Volume.Error;
    ASSERT_EQ(MoveOn(*opened.Volume.Provider), 0u);
    EXPECT_TRUE(ntfsmove::Dirty(image)) << "a session marks the volume dirty";
    EXPECT_EQ(access(JournalPath().c_str(), F_OK), 0) << "a session keeps its journal";
    std::vector<posix::ExtentRun> runs;
    uint64_t first = 0;
    bool more = false;
    ASSERT_EQ(opened.Volume.Provider->Extents(facts_.Record, 0, 1000, &runs, &first, &more), 0u);
    ItemFacts now;
    ASSERT_TRUE(ntfsmove::Facts(image, request_.Path, &now, &error_)) << error_;
    ASSERT_EQ(runs.size(), now.Runs.size()) << "the provider answers the runs the volume holds";
    for (size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].NextVcn, now.Runs[i].Vcn + now.Runs[i].Length);
      EXPECT_EQ(runs[i].Lcn, now.Runs[i].Lcn);
    }
  }
  ItemFacts after;
  ASSERT_TRUE(ntfsmove::Facts(image, request_.Path, &after, &error_)) << error_;
  // The real clusters of the range, packed at the target in VCN order; the rest as it was.
  uint64_t placed = 0;
  for (uint64_t v = 0; v < End(facts_); ++v) {
    int64_t was = -1, now = -1;
    for (const ntfsmove::Run& run : facts_.Runs)
      if (v >= run.Vcn && v < run.Vcn + run.Length && run.Lcn >= 0) was = run.Lcn + int64_t(v - run.Vcn);
    for (const ntfsmove::Run& run : after.Runs)
      if (v >= run.Vcn && v < run.Vcn + run.Length && run.Lcn >= 0) now = run.Lcn + int64_t(v - run.Vcn);
    const bool inRange = v >= request_.Vcn && v < request_.Vcn + request_.Count;
    if (inRange && was >= 0)
      EXPECT_EQ(now, int64_t(request_.Lcn + placed++)) << "vcn " << v;
    else
      EXPECT_EQ(now, was) << "vcn " << v;
  }
  EXPECT_GT(placed, 0u);
  ExpectCleanAndWhole(image);
  EXPECT_NE(access(JournalPath().c_str(), F_OK), 0) << "a clean end removes the journal";
}

TEST_P(NtfsMoveKinds, StoppedOrTornAtEachWriteIsMendedAtTheNextOpen) {
  // The writes of the whole session: its start, the move, its clean end.
  std::vector<uint64_t> lengths;
  {
    const std::string image = Fresh("count.img");
    Opened opened;
    ASSERT_TRUE(Open(image, &opened));
    ASSERT_EQ(MoveOn(*opened.Volume.Provider), 0u);
    opened.Volume.Provider.reset();
    for (const fatfault::DeviceEvent& event : opened.Device->Events)
      if (!event.IsFlush) lengths.push_back(event.Length);
  }
  ASSERT_GE(lengths.size(), 8u);
  for (uint64_t k = 1; k <= lengths.size(); ++k) {
    for (const bool torn : {false, true}) {
      if (torn && lengths[k - 1] <= 512) continue;
      SCOPED_TRACE((torn ? "torn at write " : "stopped after write ") + std::to_string(k) + " of " +
                   std::to_string(lengths.size()));
      const std::string image = Fresh("stop.img");
      const fatfault::ChildEnd end = fatfault::RunInChild([&]() -> std::string {
        auto file = FileDevice(image);
        std::shared_ptr<posix::BlockDevice> device = file;
        if (torn)
          device = std::make_shared<TearingDevice>(file, k);
        else
          fatfault::StopAfterWrite(*file, k);
        posix::OpenedVolume volume = posix::ntfs::OpenNtfsVolume(device);
        if (!volume.Provider) return "open failed: " + volume.Error;
        const DWORD error = MoveOn(*volume.Provider);
        volume.Provider.reset();
        return "the session ended, move returned " + std::to_string(error);
      });
      ASSERT_TRUE(end.Stopped()) << end.Report;
      // Found by the volume, not by its path: the image is opened under another name.
      const std::string moved = scratch_.File("moved.img");
      ASSERT_EQ(rename(image.c_str(), moved.c_str()), 0);
      ExpectMended(moved);
    }
  }
}

TEST_P(NtfsMoveKinds, AFailedWriteOrFlushReturnsItsErrorAndLosesNothing) {
  uint64_t writes = 0, flushes = 0, moveWrites = 0, moveFlushes = 0;
  {
    const std::string image = Fresh("count.img");
    Opened opened;
    ASSERT_TRUE(Open(image, &opened));
    ASSERT_EQ(MoveOn(*opened.Volume.Provider), 0u);
    moveWrites = opened.Device->WritesDone();
    moveFlushes = opened.Device->Flushes;
    opened.Volume.Provider.reset();
    writes = opened.Device->WritesDone();
    flushes = opened.Device->Flushes;
  }
  for (uint64_t k = 1; k <= writes + flushes; ++k) {
    const bool flush = k > writes;
    const uint64_t n = flush ? k - writes : k;
    SCOPED_TRACE(std::string(flush ? "flush " : "write ") + std::to_string(n));
    const std::string image = Fresh("fail.img");
    {
      Opened opened;
      ASSERT_TRUE(Open(image, &opened));
      if (flush) {
        opened.Device->FailingFlush = n;
        opened.Device->FlushError = ERROR_WRITE_FAULT;
      } else {
        fatfault::FailWrite(*opened.Device, n, ERROR_WRITE_FAULT);
      }
      // A failure at the session's clean end comes after the move has answered.
      const bool inMove = n <= (flush ? moveFlushes : moveWrites);
      EXPECT_EQ(MoveOn(*opened.Volume.Provider), inMove ? DWORD(ERROR_WRITE_FAULT) : 0u);
      EXPECT_EQ(opened.Volume.Provider->IsReadOnly(), inMove) << "nothing more is written after a failure";
    }
    ExpectMended(image);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NtfsMoveKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.Name); });

class NtfsMoveRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NTFS_FUSE();
    ASSERT_TRUE(TheBase().Error.empty()) << TheBase().Error;
    setenv("XDG_STATE_HOME", scratch_.File("state").c_str(), 1);
    image_ = scratch_.File("x.img");
    ASSERT_TRUE(fatfault::CopySparse(TheBase().Image, image_));
  }
  void TearDown() override { unsetenv("XDG_STATE_HOME"); }
  fatfault::ScratchDir scratch_;
  std::string image_, error_;
};

// Runs kept in an attribute list and other records, the root and a target in use: refused, and the
// image keeps every byte.
TEST_F(NtfsMoveRefusals, RefusedWithoutAByteWritten) {
  ItemFacts listed, contiguous;
  ASSERT_TRUE(ntfsmove::Facts(image_, "listed.bin", &listed, &error_)) << error_;
  ASSERT_TRUE(listed.AttributeList) << "the image should hold a file with an attribute list";
  ASSERT_TRUE(ntfsmove::Facts(image_, "contiguous.bin", &contiguous, &error_)) << error_;
  std::vector<uint8_t> before, after;
  ASSERT_TRUE(fatfault::ReadFileBytes(image_, &before));
  {
    Opened opened;
    ASSERT_TRUE(Open(image_, &opened)) << opened.Volume.Error;
    posix::VolumeProvider& volume = *opened.Volume.Provider;
    uint64_t free = 0;
    ASSERT_TRUE(ntfsmove::FreeRun(image_, End(listed), 0, &free));
    EXPECT_EQ(volume.Move(listed.Record, 0, free, uint32_t(End(listed))), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(volume.Move(volume.Root(), 0, free, 1), DWORD(ERROR_ACCESS_DENIED));
    // The metafiles the analysis finds by name, those below $Extend included.
    for (const wchar_t* name : {L"$MFT", L"$MFTMirr", L"$LogFile", L"$Bitmap", L"$BadClus", L"$Extend\\$Quota",
                                L"$Extend\\$ObjId", L"$Extend\\$Reparse"}) {
      const std::wstring path = name;
      const size_t slash = path.find(L'\\');
      posix::NodeId node = volume.Root();
      ASSERT_EQ(volume.Lookup(node, path.substr(0, slash), &node), 0u) << std::string(path.begin(), path.end());
      if (slash != std::wstring::npos) {
        ASSERT_EQ(volume.Lookup(node, path.substr(slash + 1), &node), 0u);
      }
      EXPECT_EQ(volume.Move(node, 0, free, 1), DWORD(ERROR_ACCESS_DENIED)) << std::string(name, name + wcslen(name));
    }
    // Onto clusters in use: the item's own, and $MFT's.
    EXPECT_EQ(volume.Move(contiguous.Record, 0, uint64_t(contiguous.Runs[0].Lcn) + 1, 2), DWORD(ERROR_ACCESS_DENIED));
    NTFS_VOLUME_DATA_BUFFER data{};
    ASSERT_EQ(volume.NtfsVolumeData(&data), 0u);
    EXPECT_EQ(volume.Move(contiguous.Record, 0, uint64_t(data.MftStartLcn.QuadPart), 2), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(volume.Move(contiguous.Record, 0, ntfsmove::TotalClusters(image_), 1), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(volume.Move(contiguous.Record, End(contiguous), free, 1), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(volume.IsReadOnly());
  }
  ASSERT_TRUE(fatfault::ReadFileBytes(image_, &after));
  EXPECT_TRUE(before == after) << "a refused move wrote to the image";
}

// A record with no byte to spare: moves go on while the mapping pairs fit in the attribute; the one
// whose pairs would need more room (and so an attribute list) is refused and writes nothing, and the
// volume stays clean.
TEST_F(NtfsMoveRefusals, PairsThatWouldNotFitInTheRecordAreRefused) {
  ItemFacts tight;
  ASSERT_TRUE(ntfsmove::Facts(image_, "tight.bin", &tight, &error_)) << error_;
  ASSERT_EQ(tight.FreeInRecord, 0u);
  ASSERT_FALSE(tight.AttributeList);
  ASSERT_GE(tight.Runs.size(), 3u);
  DWORD refused = 0;
  {
    Opened opened;
    ASSERT_TRUE(Open(image_, &opened)) << opened.Volume.Error;
    // The middle cluster of one run after another elsewhere: each splits its run in three.
    const uint64_t total = ntfsmove::TotalClusters(image_);
    for (size_t round = 0; round < tight.Runs.size() && refused == 0; ++round) {
      const ntfsmove::Run& run = tight.Runs[round];
      ASSERT_GE(run.Length, 3u);
      uint64_t lcn = 0;
      ASSERT_TRUE(ntfsmove::FreeRun(image_, 1, total - total / 8, &lcn));
      std::vector<uint8_t> before, after;
      ASSERT_TRUE(fatfault::ReadFileBytes(image_, &before));
      refused = opened.Volume.Provider->Move(tight.Record, run.Vcn + 1, lcn, 1);
      if (refused == 0) continue;
      ASSERT_TRUE(fatfault::ReadFileBytes(image_, &after));
      EXPECT_TRUE(before == after) << "the refused move wrote to the image";
    }
    EXPECT_EQ(refused, DWORD(ERROR_NOT_SUPPORTED)) << "no move was refused";
    EXPECT_FALSE(opened.Volume.Provider->IsReadOnly());
  }
  ExpectCleanAndWhole(image_);
}

}  // namespace

namespace {

// Real clusters that do not follow the previous real cluster on the disk, holes left out.
uint64_t Fragments(const ntfsmove::ItemFacts& facts) {
  uint64_t fragments = 0;
  int64_t next = -1;
  for (const ntfsmove::Run& run : facts.Runs) {
    if (run.Lcn < 0) continue;
    fragments += run.Lcn != next;
    next = run.Lcn + int64_t(run.Length);
  }
  return fragments;
}

// The console program's actions that move, on a copy of the image: the volume is clean, every item
// holds what it held, and every item that may be moved (no attribute list) is in one piece.
TEST(NtfsOptimize, EveryActionLeavesACleanVolumeAndNoMovableFragmentedItem) {
  SKIP_WITHOUT_NTFS_FUSE();
  ASSERT_TRUE(TheBase().Error.empty()) << TheBase().Error;
  fatfault::ScratchDir dir;
  const std::string state = dir.File("state");
  std::string error;
  std::vector<std::string> movable;
  size_t fragmentedBefore = 0;
  for (const std::string& path : ntfsmove::MoveImagePaths()) {
    ItemFacts facts;
    if (!ntfsmove::Facts(TheBase().Image, path, &facts, &error) || facts.AttributeList) continue;
    movable.push_back(path);
    fragmentedBefore += Fragments(facts) > 1;
  }
  ASSERT_GE(fragmentedBefore, 3u);
  for (const char* action : {"-a 2", "", "-a 4"}) {
    SCOPED_TRACE(std::string("action '") + action + "'");
    const std::string image = dir.File("run.img");
    ASSERT_TRUE(fatfault::CopySparse(TheBase().Image, image));
    int status = 0;
    const std::string out =
        exfattest::RunCmd(std::string(action) + " " + Quote(image), &status, "XDG_STATE_HOME=" + Quote(state));
    EXPECT_EQ(status, 0) << out;
    ExpectCleanAndWhole(image);
    for (const std::string& path : movable) {
      ItemFacts facts;
      ASSERT_TRUE(ntfsmove::Facts(image, path, &facts, &error)) << error;
      EXPECT_LE(Fragments(facts), 1u) << path << "\n" << out;
    }
    EXPECT_EQ(fatfault::RunCommand("ls -A " + Quote(state + "/vantrelo/ntfs-journals")).Output, "")
        << "a journal is left";
  }
  // A dry run moves in an overlay: neither the image nor the folder of journals is written.
  const std::string image = dir.File("dry.img");
  ASSERT_TRUE(fatfault::CopySparse(TheBase().Image, image));
  std::vector<uint8_t> before, after;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &before));
  const std::string dry = dir.File("dry-state");
  const std::string out = exfattest::RunCmd("--dry-run -a 4 " + Quote(image), nullptr, "XDG_STATE_HOME=" + Quote(dry));
  EXPECT_NE(exfattest::Row(out, "Number of fragmented items"), -1) << out;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &after));
  EXPECT_TRUE(before == after) << out;
  EXPECT_NE(access((dry + "/vantrelo").c_str(), F_OK), 0) << "a dry run made the folder of journals";
}

// A journal whose move never switched, naming as its target clusters that a file holds (another
// writer took them after the crash): the recovery leaves them in use, and nothing is lost.
TEST(NtfsJournal, ClustersAFileHoldsAreNeverFreedByARecovery) {
  SKIP_WITHOUT_NTFS_FUSE();
  ASSERT_TRUE(TheBase().Error.empty()) << TheBase().Error;
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img");
  ASSERT_TRUE(fatfault::CopySparse(TheBase().Image, image));
  setenv("XDG_STATE_HOME", dir.File("state").c_str(), 1);
  ntfsmove::Places places;
  ASSERT_TRUE(ntfsmove::ReadPlaces(image, &places));
  auto metafile = [](const std::vector<ntfsmove::Run>& runs) {
    std::vector<posix::ntfs::MetafileRun> out;
    for (const ntfsmove::Run& run : runs) out.push_back(posix::ntfs::MetafileRun{run.Vcn, run.Length, run.Lcn});
    return out;
  };
  ItemFacts moved, holder;
  std::string error;
  ASSERT_TRUE(ntfsmove::Facts(image, "contiguous.bin", &moved, &error)) << error;
  ASSERT_TRUE(ntfsmove::Facts(image, "grown 0.bin", &holder, &error)) << error;
  auto device = FileDevice(image);
  posix::ntfs::Journal journal;
  ASSERT_TRUE(posix::ntfs::ReadVolumeKey(*device, &journal.Key));
  journal.Mft = posix::ntfs::MftPlace{metafile(places.Mft), places.ClusterBytes, places.RecordBytes, places.Records};
  journal.HasMove = true;
  ASSERT_TRUE(posix::ntfs::PiecesOf(journal.Mft.Runs, places.ClusterBytes, moved.Record * places.RecordBytes,
                                    places.RecordBytes, &journal.Move.Pieces));
  ASSERT_EQ(posix::ntfs::ReadPieces(*device, journal.Move.Pieces, &journal.Move.Before), 0u);
  journal.Move.After = journal.Move.Before;
  journal.Move.After[0x30] ^= 0xFF;
  ASSERT_TRUE(posix::ntfs::SpanOf(metafile(places.Bitmap), places.ClusterBytes, 512, uint64_t(holder.Runs[0].Lcn),
                                  holder.Runs[0].Length, &journal.Target));
  ASSERT_TRUE(posix::ntfs::SaveJournal(journal, &error)) << error;
  device.reset();
  {
    Opened opened;
    EXPECT_TRUE(Open(image, &opened)) << opened.Volume.Error;
  }
  unsetenv("XDG_STATE_HOME");
  ExpectCleanAndWhole(image);
}

// A volume an interrupted session left, opened read-only: nothing is written, and the journal is
// named; opened writable, it is mended.
TEST(NtfsJournal, AReadOnlyOpenLeavesTheJournalForLater) {
  SKIP_WITHOUT_NTFS_FUSE();
  ASSERT_TRUE(TheBase().Error.empty()) << TheBase().Error;
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img");
  ASSERT_TRUE(fatfault::CopySparse(TheBase().Image, image));
  setenv("XDG_STATE_HOME", dir.File("state").c_str(), 1);
  const Request request = Pick(image, "contiguous.bin", 0, 0);
  ItemFacts facts;
  std::string error;
  ASSERT_TRUE(ntfsmove::Facts(image, request.Path, &facts, &error)) << error;
  // Stopped after the copy: the dirty flag is set in both copies of $Volume, the journal names the session.
  const fatfault::ChildEnd end = fatfault::RunInChild([&]() -> std::string {
    auto device = FileDevice(image);
    fatfault::StopAfterWrite(*device, 3);
    posix::OpenedVolume volume = posix::ntfs::OpenNtfsVolume(device);
    if (!volume.Provider) return volume.Error;
    return std::to_string(volume.Provider->Move(facts.Record, 0, request.Lcn, request.Count));
  });
  ASSERT_TRUE(end.Stopped()) << end.Report;
  std::vector<uint8_t> before, after;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &before));
  {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    posix::OpenedVolume volume = posix::ntfs::OpenNtfsVolume(
        posix::MakeFileDevice(std::make_shared<posix::FileHandle>(fd), 0, before.size(), true));
    ASSERT_TRUE(volume.Provider) << volume.Error;
    EXPECT_TRUE(volume.Provider->IsReadOnly());
    bool named = false;
    for (const std::string& problem : volume.Problems) named |= problem.find("ntfs-journals") != std::string::npos;
    EXPECT_TRUE(named) << "the journal waits and is not named";
  }
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &after));
  EXPECT_TRUE(before == after);
  {
    Opened opened;
    EXPECT_TRUE(Open(image, &opened)) << opened.Volume.Error;
  }
  unsetenv("XDG_STATE_HOME");
  ExpectCleanAndWhole(image);
}

// A folder of journals that another user could have planted (a symbolic link) is not used: the volume
// turns read-only with the reason before its first write, and nothing is written where the link points.
TEST(NtfsJournal, APlantedLinkIsNotFollowed) {
  SKIP_WITHOUT_NTFS_FUSE();
  ASSERT_TRUE(TheBase().Error.empty()) << TheBase().Error;
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img"), elsewhere = dir.File("elsewhere");
  ASSERT_TRUE(fatfault::CopySparse(TheBase().Image, image));
  ASSERT_EQ(mkdir(dir.File("state").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("state/vantrelo").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), dir.File("state/vantrelo/ntfs-journals").c_str()), 0);
  setenv("XDG_STATE_HOME", dir.File("state").c_str(), 1);
  ItemFacts facts;
  std::string error;
  ASSERT_TRUE(ntfsmove::Facts(image, "contiguous.bin", &facts, &error)) << error;
  uint64_t free = 0;
  ASSERT_TRUE(ntfsmove::FreeRun(image, End(facts), 0, &free));
  std::vector<uint8_t> before, after;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &before));
  {
    Opened opened;
    ASSERT_TRUE(Open(image, &opened)) << opened.Volume.Error;
    EXPECT_NE(opened.Volume.Provider->Move(facts.Record, 0, free, uint32_t(End(facts))), 0u);
    EXPECT_TRUE(opened.Volume.Provider->IsReadOnly());
    EXPECT_NE(opened.Volume.Provider->ReadOnlyReason().find("ntfs-journals"), std::string::npos)
        << opened.Volume.Provider->ReadOnlyReason();
  }
  unsetenv("XDG_STATE_HOME");
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &after));
  EXPECT_TRUE(before == after) << "the volume was written without a journal";
  EXPECT_EQ(fatfault::RunCommand("ls -A " + Quote(elsewhere)).Output, "");
}

}  // namespace
