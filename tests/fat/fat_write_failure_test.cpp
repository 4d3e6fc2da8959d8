// SPDX-License-Identifier: GPL-2.0-or-later
// Volumes that cannot be written, or that another program changes, during a run of VantreloCmd: the
// host disk runs full under a sparse image, a read-only bind mount, an image the user may only read,
// an image cut short or written by mtools while the run moves clusters, an image a FUSE driver
// serves. Each says so in one line, ends its moves (no flood of failed requests), gives the end
// report, and loses nothing.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/block_device.h"
#include "platform/posix/volumes/fat/fat_volume.h"
#include "tests/fat/fat_findings_support.h"
#include "tests/support/fat_checks.h"
#include "tests/support/fat_fault.h"

namespace {

using fattest::Quote;
using fattest::RawFat;
using fattest::RunTool;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A fragmented image by the image maker, with what each of its files holds as mcopy reads it.
struct Fixture {
  std::string Image;
  std::vector<fatcheck::Item> Items;
  std::map<std::string, std::string> Contents;
};

std::map<std::string, std::string> ContentsOf(const std::string& image, const std::vector<fatcheck::Item>& items) {
  std::map<std::string, std::string> out;
  for (const fatcheck::Item& item : items) {
    if (item.IsDirectory) continue;
    bool ok = true;
    out[item.Path] = fatcheck::Content(image, item.Path, &ok);
    if (!ok) out[item.Path] = "(unreadable)";
  }
  return out;
}

Fixture MakeFixture(const std::string& dir, const std::string& options = "--fat 16 --size 32M --files 200") {
  Fixture f;
  f.Image = dir + "/v.img";
  const auto made = RunTool(fattest::MakeImageTool() + " --quiet --fragment 0.6 " + options + " --manifest " +
                            Quote(dir + "/manifest") + " " + Quote(f.Image));
  EXPECT_EQ(made.Status, 0) << made.Output;
  f.Items = fatcheck::ManifestItems(dir + "/manifest");
  f.Contents = ContentsOf(f.Image, f.Items);
  return f;
}

std::string Program(const std::string& arguments) {
  return "env -u VANTRELO_DRIVES " + std::string(VANTRELO_CMD) + " -l '' " + arguments + " </dev/null";
}

// The run's lines that every such case shows: one line about the volume, the end report, and no
// repeated failures of the move requests (at -d 3 each failed request would show one line).
void ExpectOneLineAndTheReport(const std::string& output, const std::string& line) {
  EXPECT_EQ(Count(output, line), 1u) << output;
  EXPECT_EQ(Count(output, "- Total disk space: "), 1u) << output;
  EXPECT_LE(Count(output, "[19] "), 1u) << output;
  EXPECT_LE(Count(output, "[112] "), 1u) << output;
  EXPECT_LE(Count(output, "[1392] "), 1u) << output;
}

// After the repair an interrupted run may need, the volume is clean and every file as it was.
void ExpectNothingLost(const Fixture& f, const std::string& image) {
  const auto repaired = RunTool("fsck.fat -a " + Quote(image));
  EXPECT_LE(repaired.Status, 1) << repaired.Output;
  std::string report;
  EXPECT_TRUE(fatcheck::FsckClean(image, &report)) << report;
  const auto now = ContentsOf(image, f.Items);
  for (const auto& [path, bytes] : f.Contents) EXPECT_TRUE(now.at(path) == bytes) << path << " differs";
}

// A folder with a file system mounted on it for the life of the object; Mounted() is false where the
// test may not mount (not root, no such file system).
class Mount {
 public:
  Mount(const std::string& point, const std::string& command) : point_(point) {
    mkdir(point.c_str(), 0755);
    mounted_ = RunTool(command).Status == 0;
  }
  ~Mount() {
    if (mounted_) RunTool("umount " + Quote(point_) + " || fusermount -u " + Quote(point_));
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string point_;
  bool mounted_ = false;
};

TEST(WriteFailure, TheHostDiskRunningFullStopsTheMovesOnce) {
  fatcheck::ScratchDir dir;
  const Fixture f = MakeFixture(dir.Path());
  const std::string disk = dir.File("disk");
  Mount tmpfs(disk, "mount -t tmpfs -o size=64m tmpfs " + Quote(disk));
  if (!tmpfs.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  // The image holds its free clusters as holes, and the disk under it has no room left to fill them.
  const std::string image = disk + "/v.img";
  ASSERT_EQ(
      RunTool("cp --sparse=always " + Quote(f.Image) + " " + Quote(image) + " && fallocate -d " + Quote(image)).Status,
      0);
  RunTool("dd if=/dev/zero of=" + Quote(disk + "/fill") + " bs=64k");
  const auto run = fattest::RunProgram(Program("-d 3 -a 4 " + Quote(image)));
  ExpectOneLineAndTheReport(run.Output, "Volume C: cannot be written: There is not enough space on the disk.");
  EXPECT_NE(run.Output.find("It is read-only for the rest of the run"), std::string::npos) << run.Output;
  const std::string saved = dir.File("saved.img");
  ASSERT_EQ(RunTool("cp --sparse=always " + Quote(image) + " " + Quote(saved)).Status, 0);
  ExpectNothingLost(f, saved);
}

// In a run of every drive, the volume that cannot be written ends only its own moves: the next drive
// is still defragmented, and a stop of the user's own still ends the whole run.
TEST(WriteFailure, AVolumeThatCannotBeWrittenLeavesTheOtherDrivesOfTheRunToBeDone) {
  fatcheck::ScratchDir dir;
  const std::string full = dir.File("full"), fine = dir.File("fine");
  mkdir(full.c_str(), 0755);
  mkdir(fine.c_str(), 0755);
  const Fixture failing = MakeFixture(full);
  const Fixture other = MakeFixture(fine);
  const std::string disk = dir.File("disk");
  Mount tmpfs(disk, "mount -t tmpfs -o size=64m tmpfs " + Quote(disk));
  if (!tmpfs.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  const std::string image = disk + "/v.img";
  ASSERT_EQ(
      RunTool("cp --sparse=always " + Quote(failing.Image) + " " + Quote(image) + " && fallocate -d " + Quote(image))
          .Status,
      0);
  RunTool("dd if=/dev/zero of=" + Quote(disk + "/fill") + " bs=64k");

  const std::string drives = "C=" + image + ";D=" + other.Image;
  const auto run = fattest::RunProgram("env VANTRELO_DRIVES=" + Quote(drives) + " " + std::string(VANTRELO_CMD) +
                                       " -l '' -a 2 </dev/null");
  EXPECT_EQ(Count(run.Output, "Volume C: cannot be written: There is not enough space on the disk."), 1u) << run.Output;
  EXPECT_EQ(Count(run.Output, "- Total disk space: "), 2u) << run.Output;
  EXPECT_NE(run.Output.find("Analyzing disk 'D:\\'"), std::string::npos) << run.Output;
  // D: was defragmented to the end: nothing fragmented is left on it, and nothing is lost anywhere.
  const auto after = fattest::RunProgram(Program("-a 1 " + Quote(other.Image)));
  EXPECT_NE(after.Output.find("- Number of fragmented items: 0"), std::string::npos) << after.Output;
  ExpectNothingLost(other, other.Image);
  const std::string saved = dir.File("saved.img");
  ASSERT_EQ(RunTool("cp --sparse=always " + Quote(image) + " " + Quote(saved)).Status, 0);
  ExpectNothingLost(failing, saved);
}

TEST(WriteFailure, AReadOnlyBindMountIsMountedReadOnlyWithItsReason) {
  fattest::TempDir dir;
  const Fixture f = MakeFixture(dir.Path());
  const std::string view = dir / "view";
  Mount bind(view,
             "mount --bind " + Quote(dir.Path()) + " " + Quote(view) + " && mount -o remount,ro,bind " + Quote(view));
  if (!bind.Mounted()) GTEST_SKIP() << "a bind mount cannot be made here";
  const uint64_t before = fattest::Checksum(f.Image);
  const auto run = fattest::RunProgram(Program("-d 3 -a 4 " + Quote(view + "/v.img")));
  ExpectOneLineAndTheReport(run.Output,
                            "cannot be opened for writing (Read-only file system); it was mounted "
                            "read-only and nothing will be moved on it");
  EXPECT_EQ(fattest::Checksum(f.Image), before);
}

TEST(WriteFailure, AnImageTheUserMayOnlyReadIsMountedReadOnlyWithItsReason) {
  fattest::TempDir dir;
  const Fixture f = MakeFixture(dir.Path());
  ASSERT_EQ(chmod(f.Image.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const uint64_t before = fattest::Checksum(f.Image);
  // Root may write any file: the run is made as nobody then.
  const std::string as = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
  const auto run = fattest::RunProgram("cd / && " + as + Program("-d 3 -a 4 " + Quote(f.Image)));
  ExpectOneLineAndTheReport(run.Output, "cannot be opened for writing (Permission denied)");
  EXPECT_EQ(fattest::Checksum(f.Image), before);
}

// Starts a slow run in the background, does something to its image a second later and waits for the
// run: the run's output.
std::string RunWhile(const std::string& image, const std::string& meanwhile, const std::string& outputFile) {
  const std::string out = Quote(outputFile);
  const std::string script = "true; for i in $(seq 120); do " + Program("-a 4 -s 1 " + Quote(image)) + " > " + out +
                             " 2>&1 & pid=$!; sleep 0.3; if grep -q 'I am already running' " + out +
                             "; then wait $pid; sleep 0.5; continue; fi; sleep 0.7; " + meanwhile +
                             "; wait $pid; break; done";
  RunTool(script);
  const std::vector<uint8_t> bytes = fattest::ReadBytes(outputFile);
  return std::string(bytes.begin(), bytes.end());
}

TEST(WriteFailure, AnImageCutShortDuringTheRunStopsTheMovesOnce) {
  fatcheck::ScratchDir dir;
  const Fixture f = MakeFixture(dir.Path());
  const uint64_t cut = 24 << 20;
  const std::string output =
      RunWhile(f.Image, "truncate -s " + std::to_string(cut) + " " + Quote(f.Image), dir.File("run.txt"));
  ExpectOneLineAndTheReport(output, "Volume C: cannot be written: the image file changed size from 33554432 to " +
                                        std::to_string(cut) + " bytes during the run");
  // Nothing was written past the cut (a write there would have made the file long again).
  struct stat st {};
  ASSERT_EQ(stat(f.Image.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), cut);
}

// What an interrupted run of ours may leave, which fsck.fat -a repairs without losing anything.
bool LeftByAnInterruptedRun(const std::string& line) {
  static const char* const kHarmless[] = {"Dirty bit is set",
                                          "Automatically removing dirty bit",
                                          "differences between boot sector and its backup",
                                          "This is mostly harmless",
                                          "Not automatically fixing this",
                                          "  65:",
                                          "unused cluster",
                                          "FATs differ but appear to be intact",
                                          "Using first FAT",
                                          "Free cluster summary"};
  for (const char* harmless : kHarmless)
    if (line.find(harmless) != std::string::npos) return true;
  return false;
}

TEST(WriteFailure, MtoolsWritingDuringTheRunIsNoticedAndNothingIsCut) {
  fatcheck::ScratchDir dir;
  Fixture f = MakeFixture(dir.Path());
  const std::vector<uint8_t> added = findings::Pattern(300000, 9);
  fattest::WriteBytes(dir.File("added"), added);
  const std::string output = RunWhile(
      f.Image, "MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(f.Image) + " " + Quote(dir.File("added")) + " ::/ADDED.BIN",
      dir.File("run.txt"));
  ExpectOneLineAndTheReport(output, "Volume C: cannot be written: ");
  EXPECT_NE(output.find("another program"), std::string::npos) << output;
  // fsck.fat -n finds nothing beyond what an interrupted run leaves; mtools alone leaves nothing.
  for (const std::string& line : findings::FsckFindings(RunTool("fsck.fat -n " + Quote(f.Image)).Output))
    EXPECT_TRUE(LeftByAnInterruptedRun(line)) << line;
  f.Items.push_back({"ADDED.BIN", false});
  f.Contents["ADDED.BIN"] = std::string(added.begin(), added.end());
  ExpectNothingLost(f, f.Image);
}

TEST(WriteFailure, AnImageAFuseDriverServesIsRefusedWithItsMount) {
  fattest::TempDir dir;
  const Fixture f = MakeFixture(dir.Path());
  const std::string point = dir / "mnt";
  Mount fuse(point, "fusefat -o ro " + Quote(f.Image) + " " + Quote(point));
  if (!fuse.Mounted()) GTEST_SKIP() << "fusefat cannot mount here";
  const uint64_t before = fattest::Checksum(f.Image);
  const auto run = fattest::RunProgram(Program("-a 4 " + Quote(f.Image)));
  EXPECT_EQ(Count(run.Output, "Cannot open '" + f.Image + "': it is mounted on " + point + " (fuse.fusefat"), 1u)
      << run.Output;
  EXPECT_EQ(fattest::Checksum(f.Image), before);
}

// A writer that changes the target's FAT sector in one copy, leaving no trace in any file time (a
// device in memory has none): the move re-reads that sector, fails before writing anything and turns
// the volume read-only.
TEST(WriteFailure, AMoveRereadsTheTargetsFatSectorsInEveryCopy) {
  for (uint32_t copy : {0u, 1u}) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(findings::BaseImage(16));
    const auto device = posix::MakeMemoryDevice(bytes, 0, bytes->size(), false);
    std::string error;
    const auto volume = posix::fat::FatVolume::Open(device, nullptr, &error);
    ASSERT_TRUE(volume && !volume->IsReadOnly()) << error;
    const RawFat raw(*bytes);
    const uint32_t target = raw.FreeRun(100, 8);
    ASSERT_NE(target, 0u);
    fattest::WriteLe16(&(*bytes)[raw.FatOffset(copy) + target * 2], 0xFFFF);  // another program took it
    const std::vector<uint8_t> before = *bytes;
    const posix::NodeId node = fatfault::NodeAt(*volume, L"\\D.BIN");
    EXPECT_EQ(volume->Move(node, 0, target - 2, 1), static_cast<DWORD>(ERROR_FILE_CORRUPT)) << "copy " << copy;
    EXPECT_TRUE(volume->IsReadOnly());
    EXPECT_NE(volume->ReadOnlyReason().find("another program is writing it"), std::string::npos);
    EXPECT_TRUE(*bytes == before) << "nothing is written, copy " << copy;
  }
}

}  // namespace
