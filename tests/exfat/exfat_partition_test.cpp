// SPDX-License-Identifier: GPL-2.0-or-later
// exFAT partitions in MBR and GPT disk images: each is mounted on its own letter when the image is
// an item, one is picked with @N in VANTRELO_DRIVES, and moves inside one partition leave the other
// and the partition table as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "platform/posix/little_endian.h"
#include "tests/exfat/exfat_test_support.h"

namespace {

using exfatcheck::WriteStep;
using fatfault::Quote;

// The tables count in sectors of this size, so each LBA below is multiplied by it to get a byte
// offset: the GPT header at LBA 1 lies at byte 512, its entries at byte 1024.
constexpr uint64_t kSector = 512;

// A whole exFAT volume in memory with the contents exfat-fuse read from it before it went into a
// disk, which serve as the reference after the moves.
struct Volume {
  std::vector<uint8_t> Bytes;
  std::map<std::string, std::vector<uint8_t>> Files;
};

// Uses EXPECT, not ASSERT, because a fatal assertion can only return from a void function; after a
// failed build the caller still gets a Volume, with whatever was filled in. The steps are sized
// for 1024 bytes, so most appends are smaller than the 4 KiB clusters.
Volume MakeVolume(uint64_t seed) {
  fatfault::ScratchDir dir;
  Volume volume;
  const std::string path = dir.File("v.img");
  std::string error;
  EXPECT_TRUE(exfatcheck::BuildImage(path, 8, 4, exfattest::StandardSteps(1024), seed, &error)) << error;
  EXPECT_TRUE(exfatcheck::ReadAllFiles(path, &volume.Files, &error)) << error;
  EXPECT_TRUE(fatfault::ReadFileBytes(path, &volume.Bytes));
  return volume;
}

// A disk of two exFAT partitions at LBA 2048 and after it, in an MBR or a GPT.
std::vector<uint8_t> MakeDisk(bool gpt, const Volume& first, const Volume& second, uint64_t* secondAt) {
  const uint64_t firstAt = 2048;
  *secondAt = firstAt + first.Bytes.size() / kSector;
  // Ends right after the second volume. With volumes of 16384 sectors the second starts at LBA
  // 18432 and the disk has 34816 sectors. The zero fill matters: the code below writes only the
  // table fields that differ from zero.
  std::vector<uint8_t> disk((*secondAt + second.Bytes.size() / kSector) * kSector, 0);
  uint8_t* mbr = disk.data();
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  // Entries are 16 bytes from offset 446, with the type at 4, the first LBA at 8 and the sector
  // count at 12. The CHS fields stay zero, so a reader has to go by the LBA fields.
  auto mbrEntry = [&](int slot, uint8_t type, uint64_t start, uint64_t count) {
    uint8_t* e = mbr + 446 + 16 * slot;
    e[4] = type;
    posix::WriteLe32(e + 8, uint32_t(start));
    posix::WriteLe32(e + 12, uint32_t(count));
  };
  if (!gpt) {
    mbrEntry(0, 0x07, firstAt, first.Bytes.size() / kSector);
    mbrEntry(1, 0x07, *secondAt, second.Bytes.size() / kSector);
  } else {
    // The protective entry of type 0xEE spans the disk from LBA 1 and sends a reader on to the GPT
    // header there.
    mbrEntry(0, 0xEE, 1, 0xFFFFFFFF);
    uint8_t* header = disk.data() + kSector;
    std::memcpy(header, "EFI PART", 8);
    // Entries start at LBA 2, and there are 4 of 128 bytes, which fill exactly one sector. LBAs in
    // a GPT are 64 bits wide; writing the low half is enough here because the high half is already
    // zero.
    posix::WriteLe32(header + 72, 2);
    posix::WriteLe32(header + 80, 4);
    posix::WriteLe32(header + 84, 128);
    for (int slot = 0; slot < 2; ++slot) {
      uint8_t* e = disk.data() + 2 * kSector + slot * 128;
      e[0] = 0xA2;  // a type GUID that is not zero
      const uint64_t start = slot == 0 ? firstAt : *secondAt;
      const uint64_t count = (slot == 0 ? first : second).Bytes.size() / kSector;
      posix::WriteLe32(e + 32, uint32_t(start));
      // A GPT entry stores its last LBA inclusively, unlike the count in an MBR entry: 16384
      // sectors from 2048 end at 18431.
      posix::WriteLe32(e + 40, uint32_t(start + count - 1));
    }
  }
  std::copy(first.Bytes.begin(), first.Bytes.end(), disk.begin() + long(firstAt * kSector));
  std::copy(second.Bytes.begin(), second.Bytes.end(), disk.begin() + long(*secondAt * kSector));
  return disk;
}

class ExfatPartitions : public ::testing::TestWithParam<bool> {};

// Builds the same two volumes into either table, first analyzes one partition and then optimizes
// both in a single run. Each partition is afterwards cut out of the disk and judged as a volume of
// its own.
TEST_P(ExfatPartitions, EachPartitionIsOptimizedAndKeepsItsFiles) {
  SKIP_WITHOUT_FUSE();
  const Volume first = MakeVolume(31), second = MakeVolume(32);
  uint64_t secondAt = 0;
  const std::vector<uint8_t> disk = MakeDisk(GetParam(), first, second, &secondAt);
  fatfault::ScratchDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(fatfault::WriteFileBytes(image, disk));

  // @2 alone, through VANTRELO_DRIVES: an analysis of the second partition that writes nothing.
  const std::string analysis = exfattest::RunCmd("-a 1", nullptr, "VANTRELO_DRIVES=" + Quote("C=" + image + "@2"));
  // The one file left out is empty.txt, the only one StandardSteps writes with no data. A missing
  // row gives -1 and fails here too.
  EXPECT_EQ(exfattest::Row(analysis, "Number of files analyzed"), long(second.Files.size()) - 1) << analysis;
  std::vector<uint8_t> now;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &now));
  EXPECT_TRUE(now == disk);

  const std::string out = exfattest::RunCmd("-a 4 " + Quote(image));
  EXPECT_NE(out.find("Mounted '" + image + "' partition 1 as C:"), std::string::npos) << out;
  EXPECT_NE(out.find("Mounted '" + image + "' partition 2 as D:"), std::string::npos) << out;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &now));
  // The first 2048 sectors hold the MBR and, for GPT, the header and entries as well, so one
  // comparison covers both kinds of table.
  EXPECT_TRUE(std::equal(now.begin(), now.begin() + 2048 * kSector, disk.begin())) << "the partition table changed";
  for (int part = 0; part < 2; ++part) {
    SCOPED_TRACE("partition " + std::to_string(part + 1));
    const Volume& volume = part == 0 ? first : second;
    const uint64_t at = (part == 0 ? 2048 : secondAt) * kSector;
    const std::string copy = dir.File("part.img");
    // fsck and exfat-fuse take a plain volume, so the partition's bytes go to a file of their own.
    // The same name is reused, the second partition replacing the first.
    ASSERT_TRUE(fatfault::WriteFileBytes(
        copy, std::vector<uint8_t>(now.begin() + long(at), now.begin() + long(at + volume.Bytes.size()))));
    EXPECT_TRUE(exfatcheck::Fsck(copy, false).Clean());
    std::map<std::string, std::vector<uint8_t>> files;
    std::string error;
    ASSERT_TRUE(exfatcheck::ReadAllFiles(copy, &files, &error)) << error;
    EXPECT_TRUE(files == volume.Files);
    exfatcheck::RawExfat raw;
    ASSERT_TRUE(raw.Load(copy));
    for (const exfatcheck::RawItem& item : raw.Items) EXPECT_LE(item.Fragments(), 1u) << item.Path;
  }
}

// The parameter goes to MakeDisk as its gpt argument: false builds the MBR disk, true the GPT one.
INSTANTIATE_TEST_SUITE_P(Tables, ExfatPartitions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Gpt" : "Mbr"; });

}  // namespace
