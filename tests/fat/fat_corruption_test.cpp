// SPDX-License-Identifier: GPL-2.0-or-later
// Random corruption of images that mkfs.fat and mtools made: the boot sector, FSInfo, the FATs (every
// copy alike, or one alone) and folder entries, one or two changes per variant, from fixed seeds so
// that every run sees the same variants. A variant fsck.fat -n calls damaged (beyond the findings that
// cannot move data) opens read-only or not at all; one the provider would write is optimized by a full
// run and ends with no new finding and every file identical.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/image_source.h"
#include "tests/fat/fat_findings_support.h"
#include "tests/support/fat_checks.h"

namespace {

using fattest::Quote;
using fattest::RawFat;

constexpr uint32_t kVariantsPerImage = 150;

// fsck.fat's lines about findings that cannot change where data lies: FSInfo's count and signature,
// the labels, and differences between the boot sector and its backup.
bool Cosmetic(const std::string& line) {
  static const std::regex kCosmetic(
      "Free cluster summary (wrong|uninitialized).*|FSINFO sector has bad magic.*|  Offset [0-9]+: 0x.*|"
      "\\s*Auto-(correcting|removing label).*|Label .* stored in boot sector is not valid\\.|"
      "Label in boot sector is .*, but there is no volume label in root directory\\.|"
      "There are differences between boot sector and its backup\\.|This is mostly harmless.*|"
      "\\s*Not automatically fixing this\\.|(\\s*,?\\s*[0-9]+:[0-9a-f]{2}/[0-9a-f]{2},?)+");
  return std::regex_match(line, kCosmetic);
}

struct Variant {
  std::vector<uint8_t> Bytes;
  std::string What;  // the changes, for the failure message
};

Variant Corrupt(const std::vector<uint8_t>& base, uint32_t seed) {
  Variant v{base, ""};
  const RawFat raw(base);
  std::mt19937 random(seed);
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : uint64_t(random() % n); };
  auto set = [&](uint64_t at, uint8_t value) {
    v.Bytes[at] = value;
    v.What += " [" + std::to_string(at) + "]=" + std::to_string(value);
  };
  const uint32_t dir = raw.FirstClusterAt(raw.FindShortEntry(0, "DIR        "));
  const uint32_t sub = raw.FirstClusterAt(raw.FindShortEntry(dir, "SUB        "));
  const int changes = 1 + int(pick(2));
  for (int c = 0; c < changes; ++c) {
    switch (pick(6)) {
      case 0:  // the boot sector's fields
        set(pick(90), uint8_t(pick(256)));
        break;
      case 1: {  // FSInfo on FAT32, else the rest of the boot sector
        const uint64_t fsInfo = raw.FatBits == 32 ? uint64_t(fattest::ReadLe16(&base[48])) * 512 : 0;
        set(fsInfo + (raw.FatBits == 32 ? pick(512) : 90 + pick(422)), uint8_t(pick(256)));
        break;
      }
      case 2: {  // a FAT entry of the used part, the same in every copy
        const uint32_t cluster = uint32_t(pick(60));
        const uint32_t bytes = raw.FatBits / 8;
        const uint32_t choices[] = {0, cluster + 1, 0xFFFFFFFF, uint32_t(pick(raw.ClusterCount + 2)), 0x0FFFFFF7};
        const uint32_t value = choices[pick(5)];
        for (uint32_t copy = 0; copy < raw.FatCount; ++copy)
          for (uint32_t b = 0; b < bytes; ++b)
            set(raw.FatOffset(copy) + cluster * bytes + b, uint8_t(value >> (8 * b)));
        break;
      }
      case 3:  // one byte of one FAT copy
        set(raw.FatOffset(uint32_t(pick(raw.FatCount))) + pick(240), uint8_t(pick(256)));
        break;
      default: {  // a byte of an entry in the first slots of the root, DIR or DIR\SUB
        const uint32_t folders[] = {0, dir, sub};
        const std::vector<uint64_t> slots = raw.DirEntryOffsets(folders[pick(3)]);
        set(slots[pick(8)] + pick(32), uint8_t(pick(256)));
        break;
      }
    }
  }
  return v;
}

void Campaign(int bits) {
  const std::vector<uint8_t>& base = findings::BaseImage(bits);
  ASSERT_FALSE(base.empty());
  fatcheck::ScratchDir dir;  // in memory: the runs flush often
  size_t damaged = 0, written = 0;
  for (uint32_t seed = 1; seed <= kVariantsPerImage; ++seed) {
    const Variant v = Corrupt(base, seed * 7919 + uint32_t(bits));
    const std::string path = dir.File("v" + std::to_string(seed) + ".img");
    fattest::WriteBytes(path, v.Bytes);
    std::set<std::string> before = findings::FsckFindings(fattest::RunTool("fsck.fat -n " + Quote(path)).Output);
    bool fsckDamaged = false;
    for (const std::string& line : before) fsckDamaged = fsckDamaged || !Cosmetic(line);
    bool writable = false;
    {
      std::vector<posix::SourceVolume> volumes;
      std::string error;
      if (posix::OpenImageSource(path, &volumes, &error) && volumes.size() == 1 && volumes[0].Provider)
        writable = !volumes[0].Provider->IsReadOnly();
    }
    SCOPED_TRACE("FAT" + std::to_string(bits) + " seed " + std::to_string(seed) + ":" + v.What);
    if (fsckDamaged) {
      ++damaged;
      std::string lines;
      for (const std::string& line : before) lines += line + "\n";
      EXPECT_FALSE(writable) << "fsck.fat -n calls it damaged:\n" << lines;
    } else if (writable) {
      ++written;
      const auto files = findings::FileContents(path);
      const auto run = fattest::RunProgram("env -u VANTRELO_DRIVES " + std::string(VANTRELO_CMD) + " -l '' -a 4 " +
                                           Quote(path) + " </dev/null");
      for (const std::string& line : findings::FsckFindings(fattest::RunTool("fsck.fat -n " + Quote(path)).Output))
        EXPECT_TRUE(before.count(line)) << "new finding: " << line << "\n" << run.Output;
      EXPECT_TRUE(findings::FileContents(path) == files) << "a file changed\n" << run.Output;
    }
    std::remove(path.c_str());
  }
  std::printf("FAT%d: %u variants, %zu damaged by fsck.fat -n, %zu written and checked\n", bits, kVariantsPerImage,
              damaged, written);
  // The campaign reaches both sides: damage that must not be written, and volumes that are.
  EXPECT_GT(damaged, kVariantsPerImage / 4);
  EXPECT_GT(written, kVariantsPerImage / 10);
}

TEST(CorruptionCampaign, Fat16) { Campaign(16); }
TEST(CorruptionCampaign, Fat32) { Campaign(32); }

}  // namespace
