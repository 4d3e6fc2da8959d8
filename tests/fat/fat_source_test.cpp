// SPDX-License-Identifier: GPL-2.0-or-later
// Host sources: partition tables (MBR with a logical partition, GPT), file systems that cannot be
// mounted, and opening safely (locks, loop devices, mounted devices).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/posix/image_source.h"
#include "tests/fat/fat_test_support.h"

namespace {

using fattest::Quote;
using fattest::RunTool;

// Builds disks and images in temporary files, opens them with OpenImageSource and checks which
// volumes come back, or which message refuses them. The partition tests put a disk together in a
// byte vector: MkfsVolume and BootSectorOf supply the contents, MbrEntry and Place put them at
// their sectors, and the result is written out and opened. The opening tests check who may hold a
// source at the same time, with ChildHolder as the second process and LoopDevice for block
// devices. Both release what they hold when they go out of scope, so the order of declarations and
// blocks matters there. Tests that need a loop device or a mount skip themselves where the machine
// does not offer one.
constexpr uint64_t kSector = 512;

// The bytes of a fresh FAT volume made by mkfs.fat, sizeKiB long.
std::vector<uint8_t> MkfsVolume(int bits, int sizeKiB, const char* label) {
  // The folder goes away on return; the caller gets the volume as bytes and can place it anywhere
  // on a disk.
  fattest::TempDir dir;
  const std::string path = dir / "volume.img";
  const auto made = RunTool("mkfs.fat -F " + std::to_string(bits) + " -s 1 -n " + label + " -C " + Quote(path) + " " +
                            std::to_string(sizeKiB));
  EXPECT_EQ(made.Status, 0) << made.Output;
  // One file in the root, so that a mounted copy must list exactly one item; the label's entry is
  // not listed.
  fattest::WriteBytes(dir / "src", std::vector<uint8_t>(3000, 'p'));
  EXPECT_EQ(RunTool("mcopy -i " + Quote(path) + " " + Quote(dir / "src") + " ::/INSIDE.BIN").Status, 0);
  return fattest::ReadBytes(path);
}

// A boot sector that can be recognised by its name but not mounted: apart from the jump, the name
// and the signature all its fields are zero, and those zeros are what the expected messages
// complain about.
std::vector<uint8_t> BootSectorOf(const char* oem) {
  std::vector<uint8_t> sector(kSector, 0);
  sector[0] = 0xEB;
  sector[1] = 0x76;
  sector[2] = 0x90;
  // Copies eight bytes whatever the text's length, so callers pad the name with blanks to eight.
  std::memcpy(&sector[3], oem, 8);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  return sector;
}

// Writes bytes at a sector, over whatever is there. The disk grows with zeros when it is too short
// and is not shortened: one sector at 2048 needs at least 1049088 bytes.
void Place(std::vector<uint8_t>& disk, uint64_t lba, const std::vector<uint8_t>& bytes) {
  if (disk.size() < lba * kSector + bytes.size()) disk.resize(lba * kSector + bytes.size());
  std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<long>(lba * kSector));
}

// Fills one of the four slots, 0 to 3, of the table in a disk's first sector or in an extended
// boot record. Start and count are in sectors; the old head and cylinder fields are left as they
// are.
void MbrEntry(std::vector<uint8_t>& sector, int slot, uint8_t type, uint32_t start, uint32_t count) {
  // The table starts at byte 446 with 16 bytes per slot, so slot 3 ends at 510, just where the
  // signature begins.
  uint8_t* e = &sector[446 + 16 * slot];
  e[4] = type;
  fattest::WriteLe32(e + 8, start);
  fattest::WriteLe32(e + 12, count);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// A failure to open is recorded but does not stop the test, so callers check the number of volumes
// before indexing. The returned list holds the providers and with them the source.
std::vector<posix::SourceVolume> OpenAll(const std::string& path) {
  std::vector<posix::SourceVolume> volumes;
  std::string error;
  EXPECT_TRUE(posix::OpenImageSource(path, &volumes, &error)) << error;
  return volumes;
}

size_t RootItems(posix::VolumeProvider& volume) {
  std::vector<posix::DirEntry> entries;
  EXPECT_EQ(volume.List(volume.Root(), &entries), 0u);
  return entries.size();
}

TEST(PartitionedSource, TheImageMakersMbrDiskMountsEachPartition) {
  fattest::TempDir dir;
  const std::string image = dir / "disk.img", manifest = dir / "disk.txt";
  ASSERT_EQ(RunTool(fattest::MakeImageTool() + " --quiet --fat 16 --size 40M --mbr 2 --seed 4 --files 30 --manifest " +
                    Quote(manifest) + " " + Quote(image))
                .Status,
            0);
  std::map<uint32_t, size_t> rootItems;
  // A path without a slash lies in the root; these are counted per partition, to be compared with
  // RootItems.
  for (const auto& line : fattest::ReadManifest(manifest))
    if (line.Path.find('/') == std::string::npos) ++rootItems[line.Partition];
  const uint64_t before = fattest::Checksum(image);
  {
    // The block ends before the closing checksum, so the volumes have been released by then.
    const auto volumes = OpenAll(image);
    ASSERT_EQ(volumes.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(volumes[i].PartitionNumber, i + 1);
      EXPECT_EQ(volumes[i].Description, "FAT16");
      ASSERT_TRUE(volumes[i].Provider);
      EXPECT_TRUE(volumes[i].Problems.empty());
      EXPECT_EQ(RootItems(*volumes[i].Provider), rootItems[uint32_t(i + 1)]);
    }
    // Sector 2048 is 1 MiB into the image.
    EXPECT_EQ(volumes[0].Offset, 2048 * kSector);
    EXPECT_GT(volumes[1].Offset, volumes[0].Offset);
    // Each partition's own reading, at its own offset.
    const std::vector<uint8_t> bytes = fattest::ReadBytes(image);
    for (const auto& volume : volumes) {
      // The same bytes are read again from the partition's own offset, so a provider that mixed up
      // the two partitions would not match.
      const fattest::RawFat raw(bytes, volume.Offset);
      EXPECT_EQ(volume.Provider->TotalClusters(), raw.ClusterCount);
    }
  }
  EXPECT_EQ(fattest::Checksum(image), before);
}

TEST(PartitionedSource, AnMbrWithALogicalPartitionNamesWhatCannotBeMounted) {
  std::vector<uint8_t> disk(kSector, 0);
  const std::vector<uint8_t> fat = MkfsVolume(12, 1024, "FIRST");
  const std::vector<uint8_t> logical = MkfsVolume(16, 8192, "LOGICAL");
  // The 1024 KiB volume is 2048 sectors long and covers 2048 to 4095, clear of the next partition
  // at 6144.
  MbrEntry(disk, 0, 0x01, 2048, uint32_t(fat.size() / kSector));
  MbrEntry(disk, 1, 0x07, 6144, 2048);    // NTFS
  MbrEntry(disk, 2, 0x83, 8192, 2048);    // a Linux file system: nothing we know
  MbrEntry(disk, 3, 0x0F, 10240, 20480);  // extended, holding one logical partition
  Place(disk, 2048, fat);
  Place(disk, 6144, BootSectorOf("NTFS    "));
  // All zeros: there is no boot sector to recognise, so the message has to fall back on the
  // partition type.
  Place(disk, 8192, std::vector<uint8_t>(2048 * kSector, 0));
  std::vector<uint8_t> ebr(kSector, 0);
  // The start in an extended boot record counts from that record's own sector, so 2048 here means
  // sector 10240 + 2048 = 12288 of the disk.
  MbrEntry(ebr, 0, 0x06, 2048, uint32_t(logical.size() / kSector));
  Place(disk, 10240, ebr);
  Place(disk, 10240 + 2048, logical);
  // The extended partition runs from 10240 for 20480 sectors, so the image is filled up to 30720
  // to contain all of it.
  disk.resize(30720 * kSector);
  fattest::TempDir dir;
  const std::string image = dir / "mbr.img";
  fattest::WriteBytes(image, disk);

  const auto volumes = OpenAll(image);
  // The extended partition is a container and is not listed itself; the logical one inside it is
  // the fourth volume.
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[0].Description, "FAT12");
  ASSERT_TRUE(volumes[0].Provider);
  EXPECT_EQ(volumes[0].Provider->VolumeLabel(), L"FIRST");
  EXPECT_EQ(RootItems(*volumes[0].Provider), 1u);
  EXPECT_FALSE(volumes[1].Provider);
  // The caller supplies the name of the source; the function adds the reason to it.
  EXPECT_EQ(posix::UnmountableReason("'mbr.img' partition 2", volumes[1]),
            "'mbr.img' partition 2" + fattest::kFakeNtfs);
  EXPECT_FALSE(volumes[2].Provider);
  EXPECT_EQ(posix::UnmountableReason("'mbr.img' partition 3", volumes[2]),
            "'mbr.img' partition 3 holds an unknown file system (partition type 0x83)" + fattest::kOnlyMountable);
  // Numbers follow the listed partitions, and the container takes none, so the logical one comes
  // right after the three primaries.
  EXPECT_EQ(volumes[3].PartitionNumber, 4);
  EXPECT_EQ(volumes[3].Offset, (10240 + 2048) * kSector);
  EXPECT_EQ(volumes[3].Description, "FAT16");
  ASSERT_TRUE(volumes[3].Provider);
  EXPECT_EQ(volumes[3].Provider->VolumeLabel(), L"LOGICAL");
}

// A GPT in units of `unit` bytes (512, or 4096 for an image of a disk with 4 KiB sectors).
void GptDiskListsItsEntriesInTableOrder(uint64_t unit) {
  // The protective table sits in the first 512 bytes whatever the unit is.
  std::vector<uint8_t> disk(kSector, 0);
  MbrEntry(disk, 0, 0xEE, 1, 0xFFFFFFFF);  // the protective entry
  // Place counts in 512-byte sectors while the table counts in units, so positions are multiplied
  // by this: 1 or 8.
  const uint64_t perUnit = unit / kSector;
  std::vector<uint8_t> header(kSector, 0);
  std::memcpy(&header[0], "EFI PART", 8);
  fattest::WriteLe32(&header[72], 2);    // entries from LBA 2
  fattest::WriteLe32(&header[80], 4);    // four slots
  fattest::WriteLe32(&header[84], 128);  // of 128 bytes
  // LBA 1 is one unit into the disk: byte 512, or byte 4096 with 4 KiB units.
  Place(disk, 1 * perUnit, header);
  std::vector<uint8_t> entries(4 * 128, 0);
  auto entry = [&](int slot, uint64_t first, uint64_t last) {
    uint8_t* e = &entries[slot * 128];
    // An all-zero type marks a slot as unused, so one byte is enough to make it count.
    e[0] = 0xA2;  // any type GUID that is not zero
    // The fields are 64 bits wide; the upper halves stay zero because these positions fit in 32
    // bits. The last LBA is inclusive.
    fattest::WriteLe32(e + 32, uint32_t(first));
    fattest::WriteLe32(e + 40, uint32_t(last));
  };
  const std::vector<uint8_t> fat = MkfsVolume(32, 40000, "GPTFAT");
  // The volume starts 1 MiB in for both units, at LBA 2048 or 256. Its 40000 KiB are 80000 or
  // 10000 units.
  const uint64_t fatAt = 2048 / perUnit, fatUnits = fat.size() / unit;
  entry(0, fatAt, fatAt + fatUnits - 1);
  // slot 1 stays empty and is skipped
  const uint64_t exfatAt = fatAt + fatUnits;
  // The division rounds down to the inclusive end: 2047 / 1 gives 2048 units and 2047 / 8 = 255
  // gives 256, which is 1 MiB either way.
  entry(2, exfatAt, exfatAt + 2047 / perUnit);
  Place(disk, 2 * perUnit, entries);
  Place(disk, fatAt * perUnit, fat);
  Place(disk, exfatAt * perUnit, BootSectorOf("EXFAT   "));
  // The image ends exactly where the last partition ends.
  disk.resize((exfatAt + 2048 / perUnit) * unit);
  fattest::TempDir dir;
  const std::string image = dir / "gpt.img";
  fattest::WriteBytes(image, disk);

  const auto volumes = OpenAll(image);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].PartitionNumber, 1);
  EXPECT_EQ(volumes[0].Offset, fatAt * unit);
  EXPECT_EQ(volumes[0].Description, "FAT32");
  ASSERT_TRUE(volumes[0].Provider);
  EXPECT_EQ(RootItems(*volumes[0].Provider), 1u);
  // The exFAT partition is in the third slot but has number 2: used entries are counted, not
  // slots.
  EXPECT_EQ(volumes[1].PartitionNumber, 2);
  EXPECT_EQ(volumes[1].Description, "exFAT");
  EXPECT_EQ(posix::UnmountableReason("'gpt.img' partition 2", volumes[1]),
            "'gpt.img' partition 2 cannot be mounted: neither boot region is valid: bytes per sector shift is 0; it "
            "must be 9 to 12");
}

TEST(PartitionedSource, AGptDiskListsItsEntriesInTableOrder) { GptDiskListsItsEntriesInTableOrder(512); }

// With eight sectors to a unit the header lies at byte 4096, so a search at byte 512 alone would
// miss this table.
TEST(PartitionedSource, AGptInFourKibUnitsIsFoundInAnImage) { GptDiskListsItsEntriesInTableOrder(4096); }

TEST(PartitionedSource, AWholeSourceThatIsNotFatIsNamed) {
  fattest::TempDir dir;
  struct Case {
    std::vector<uint8_t> Bytes;
    std::string Expected;
  };
  std::vector<uint8_t> zeros(64 * 1024, 0);
  std::vector<uint8_t> exfat = BootSectorOf("EXFAT   ");
  // As long as the zero image, so that the two cases differ in content and not in size.
  exfat.resize(64 * 1024);
  const Case cases[] = {
      {exfat,
       "'x.img' cannot be mounted: neither boot region is valid: bytes per sector shift is 0; it must be 9 to 12"},
      {zeros, "'x.img' holds an unknown file system" + fattest::kOnlyMountable},
  };
  for (const Case& c : cases) {
    fattest::WriteBytes(dir / "x.img", c.Bytes);
    // Released at the end of each round, before the same file is written with the next case.
    const auto volumes = OpenAll(dir / "x.img");
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_FALSE(volumes[0].Provider);
    // Number 0 stands for a source that is one volume without a partition table; partitions count
    // from 1.
    EXPECT_EQ(volumes[0].PartitionNumber, 0);
    EXPECT_EQ(posix::UnmountableReason("'x.img'", volumes[0]), c.Expected);
  }
}

TEST(SafeOpening, SourcesThatCannotBeOpenedSayWhy) {
  fattest::TempDir dir;
  fattest::WriteBytes(dir / "tiny.img", std::vector<uint8_t>(100, 0));
  struct Case {
    std::string Path;
    const char* Expected;
  };
  const Case cases[] = {
      {dir / "missing.img", "No such file or directory"},
      {dir.Path(), "neither an image file nor a block device"},
      {dir / "tiny.img", "too few for a volume"},
  };
  for (const Case& c : cases) {
    std::vector<posix::SourceVolume> volumes;
    std::string error;
    EXPECT_FALSE(posix::OpenImageSource(c.Path, &volumes, &error)) << c.Path;
    // Position 0 means that the message starts with the path; the reason may stand anywhere after
    // it.
    EXPECT_EQ(error.find("Cannot open '" + c.Path + "'"), 0u) << error;
    EXPECT_NE(error.find(c.Expected), std::string::npos) << error;
  }
  // Being an image depends on the kind of file and not on its contents: the tiny file is one
  // although it cannot be opened as a volume.
  EXPECT_TRUE(posix::IsHostImage(dir / "tiny.img"));
  EXPECT_FALSE(posix::IsHostImage(dir / "missing.img"));
  EXPECT_FALSE(posix::IsHostImage(dir.Path()));
}

// Runs OpenImageSource on path in a child process that holds it until told to end.
class ChildHolder {
 public:
  explicit ChildHolder(const std::string& path) {
    // The child reports through ready whether it opened the source, then waits on done until the
    // parent closes its end.
    int ready[2], done[2];
    // Without the pipes no child is started: pid_ stays -1, Opened() is false and the destructor
    // has nothing to do.
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child has to drop its own copy of the writing end, or its read below would not see the
      // end of the pipe.
      close(done[1]);
      // Stays alive while the child waits, and that is what holds the source.
      std::vector<posix::SourceVolume> volumes;
      std::string error;
      const char answer = posix::OpenImageSource(path, &volumes, &error) ? 'y' : 'n';
      (void)!write(ready[1], &answer, 1);
      char ignored;
      (void)!read(done[0], &ignored, 1);
      // Leaves without running the exit handlers and static destructors inherited from the test
      // process; the kernel closes the source.
      _exit(0);
    }
    // With the parent's copy closed, a child that dies early ends the read below instead of
    // leaving it waiting.
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char answer = 0;
    // Blocks until the child has tried, so once the constructor returns the source is either held
    // or refused.
    opened_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~ChildHolder() {
    if (pid_ <= 0) return;
    // Closing comes before waiting: the child ends when it sees the pipe closed, so the reverse
    // order would wait without end. After waitpid its hold on the source is gone.
    close(done_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool Opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool opened_ = false;
};

TEST(SafeOpening, AnImageHeldByAnotherRunIsRefusedUntilReleased) {
  fattest::TempDir dir;
  const std::string image = dir / "locked.img";
  fattest::WriteBytes(image, MkfsVolume(12, 1440, "LOCK"));
  const uint64_t before = fattest::Checksum(image);
  {
    // Lives until the end of the block, so the refusal is tested while the child holds the image
    // and the later opening after it has ended.
    ChildHolder other(image);
    ASSERT_TRUE(other.Opened());
    std::vector<posix::SourceVolume> volumes;
    std::string error;
    EXPECT_FALSE(posix::OpenImageSource(image, &volumes, &error));
    EXPECT_EQ(error, "Cannot open '" + image + "': it is locked by another run");
  }
  EXPECT_EQ(OpenAll(image).size(), 1u);
  EXPECT_EQ(fattest::Checksum(image), before);
}

TEST(SafeOpening, OpeningASourceAgainInAProcessSharesItsVolumes) {
  fattest::TempDir dir;
  const std::string image = dir / "twice.img";
  ASSERT_EQ(
      RunTool(fattest::MakeImageTool() + " --quiet --fat 16 --size 20M --mbr 2 --files 10 " + Quote(image)).Status, 0);
  ASSERT_EQ(symlink(image.c_str(), (dir / "link.img").c_str()), 0);
  // Outlives the block below, so one of the two providers is kept when the lists are gone.
  std::shared_ptr<posix::VolumeProvider> second;
  {
    const auto first = OpenAll(image);
    ASSERT_EQ(first.size(), 2u);
    // Another name for the same file is the same source: the same providers, not a second reading.
    const auto again = OpenAll(dir / "link.img");
    ASSERT_EQ(again.size(), 2u);
    // Compares pointers: equal contents would not be enough.
    EXPECT_EQ(again[0].Provider, first[0].Provider);
    EXPECT_EQ(again[1].Provider, first[1].Provider);
    second = first[1].Provider;
  }
  // Partition 1 was let go while partition 2 keeps the file open: it is read again.
  const auto later = OpenAll(image);
  ASSERT_EQ(later.size(), 2u);
  ASSERT_TRUE(later[0].Provider);
  EXPECT_EQ(later[0].Description, "FAT16");
  // The provider still held is handed out again, although its neighbour had to be read anew.
  EXPECT_EQ(later[1].Provider, second);
}

// A loop device for a test, detached at the end.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    const auto r = RunTool("losetup -f --show " + Quote(image));
    // Takes the first line without its line break. If losetup failed, the device stays empty, and
    // the tests skip on that.
    if (r.Status == 0 && r.Output.rfind("/dev/loop", 0) == 0) device_ = r.Output.substr(0, r.Output.find('\n'));
  }
  ~LoopDevice() {
    // Unmounting has to come first, since a mounted device is still in use.
    if (!mountPoint_.empty()) RunTool("umount " + Quote(mountPoint_));
    if (!device_.empty()) RunTool("losetup -d " + Quote(device_));
  }
  const std::string& Device() const { return device_; }
  bool Mount(const std::string& point) {
    if (RunTool("mount " + Quote(device_) + " " + Quote(point)).Status != 0) return false;
    // Noted after success, so the destructor unmounts nothing that this object did not mount.
    mountPoint_ = point;
    return true;
  }

 private:
  std::string device_;
  std::string mountPoint_;
};

TEST(SafeOpening, AnImageOnALoopDeviceIsRefusedAndTheDeviceIsOpenedExclusively) {
  fattest::TempDir dir;
  const std::string image = dir / "loop.img";
  fattest::WriteBytes(image, MkfsVolume(16, 8192, "LOOPED"));
  // Declared after dir and so destroyed before it: the device is detached before the folder with
  // its image goes away.
  LoopDevice loop(image);
  if (loop.Device().empty()) GTEST_SKIP() << "skipped: this machine offers no loop device";
  std::vector<posix::SourceVolume> volumes;
  std::string error;
  EXPECT_FALSE(posix::OpenImageSource(image, &volumes, &error));
  EXPECT_EQ(error, "Cannot open '" + image + "': it is attached to " + loop.Device() + "; detach it first");

  // The device itself is a block device source, held exclusively.
  {
    // Holds the device to the end of the block, so the child's attempt below meets an open device.
    const auto opened = OpenAll(loop.Device());
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(opened[0].Provider);
    EXPECT_EQ(opened[0].Description, "FAT16");
    EXPECT_EQ(opened[0].DriveType, static_cast<UINT>(DRIVE_FIXED));  // the kernel calls loop devices fixed
    ChildHolder other(loop.Device());
    EXPECT_FALSE(other.Opened());
  }
  // Both earlier holders are gone here, so the refusal above came from them and not from the
  // device itself.
  ChildHolder again(loop.Device());
  EXPECT_TRUE(again.Opened());
}

TEST(SafeOpening, AMountedDeviceAndItsImageAreRefused) {
  fattest::TempDir dir;
  const std::string image = dir / "mounted.img";
  // The file system has to be one the kernel can mount, not one this program reads: the refusal is
  // about the mount.
  if (RunTool("truncate -s 8M " + Quote(image) + " && mkfs.ext4 -q " + Quote(image)).Status != 0)
    GTEST_SKIP() << "skipped: mkfs.ext4 is not available";
  LoopDevice loop(image);
  if (loop.Device().empty()) GTEST_SKIP() << "skipped: this machine offers no loop device";
  const std::string point = dir / "mnt";
  // The mount point lies inside dir, which outlives loop, so it is unmounted before the folder is
  // removed.
  mkdir(point.c_str(), 0700);
  if (!loop.Mount(point)) GTEST_SKIP() << "skipped: this machine does not let the test mount a loop device";
  std::vector<posix::SourceVolume> volumes;
  std::string error;
  EXPECT_FALSE(posix::OpenImageSource(loop.Device(), &volumes, &error));
  EXPECT_EQ(error, "Cannot open '" + loop.Device() + "': it is mounted on " + point + "; unmount it first");
  // An image whose device is mounted gets one message that names both, since both have to be
  // undone.
  EXPECT_FALSE(posix::OpenImageSource(image, &volumes, &error));
  EXPECT_EQ(error, "Cannot open '" + image + "': it is attached to " + loop.Device() + " and mounted on " + point +
                       "; unmount and detach it first");
}

}  // namespace

namespace {

TEST(SafeOpening, RemovableIsWhatTheKernelSaysOfTheDiskAPartitionIsOn) {
  // Stands in for the kernel's sysfs tree, so the answers do not depend on the disks of this
  // machine.
  fattest::TempDir sys;
  auto file = [&](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(sys / path).parent_path());
    fattest::WriteBytes(sys / path, std::vector<uint8_t>(text.begin(), text.end()));
  };
  file("sdb/removable", "1\n");
  // The partition's folder has no removable file of its own, so the answer has to come from the
  // disk's folder above it.
  file("sdb/sdb1/partition", "1\n");
  file("sda/removable", "0\n");
  file("sda/sda2/partition", "2\n");
  EXPECT_TRUE(posix::SysfsSaysRemovable(sys / "sdb"));
  EXPECT_TRUE(posix::SysfsSaysRemovable(sys / "sdb/sdb1"));
  EXPECT_FALSE(posix::SysfsSaysRemovable(sys / "sda"));
  EXPECT_FALSE(posix::SysfsSaysRemovable(sys / "sda/sda2"));
  // A path that does not exist counts as not removable.
  EXPECT_FALSE(posix::SysfsSaysRemovable(sys / "nothing"));
}

}  // namespace
