// SPDX-License-Identifier: GPL-2.0-or-later
// Images that mkfs.fat and mtools made, then one patch each that fsck.fat -n reports: a full run
// (-a 4) leaves every damaged one byte-identical and names the damage once; the cosmetic ones may be
// written, and end with no new finding and every file identical.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fat/fat_findings_support.h"

namespace {

using fattest::Quote;
using fattest::RawFat;
using findings::BaseImage;
using findings::FileContents;
using findings::FsckFindings;

using Patch = std::function<void(std::vector<uint8_t>&, const RawFat&)>;

struct FindingCase {
  const char* Name;
  int Bits;
  Patch Damage;
  const char* Fsck;        // part of what fsck.fat -n says about it
  const char* Ours;        // part of the program's one line about it; null: cosmetic, may be written
  bool Corrected = false;  // cosmetic and put right by the run: fsck.fat -n is clean after it
};

uint64_t Entry(const RawFat& raw, uint32_t folder, const char* name11) {
  const uint64_t at = raw.FindShortEntry(folder, name11);
  EXPECT_NE(at, 0u) << name11;
  return at;
}
uint32_t Dir(const RawFat& raw) { return raw.FirstClusterAt(Entry(raw, 0, "DIR        ")); }
uint32_t Sub(const RawFat& raw) { return raw.FirstClusterAt(Entry(raw, Dir(raw), "SUB        ")); }
// The long-name entry right before the short entry of "Long name file.txt".
uint64_t LongEntry(const RawFat& raw) { return Entry(raw, Dir(raw), "LONGNA~1TXT") - 32; }
uint64_t FsInfo(const std::vector<uint8_t>& image) { return uint64_t(fattest::ReadLe16(&image[48])) * 512; }
void PutFat16(std::vector<uint8_t>& image, const RawFat& raw, uint32_t copy, uint32_t cluster, uint32_t value) {
  fattest::WriteLe16(&image[raw.FatOffset(copy) + cluster * 2], value);
}
uint32_t FreeCluster(const RawFat& raw) {
  for (uint32_t c = raw.ClusterCount + 1; c >= 2; --c)
    if (raw.Entry(c) == 0) return c;
  return 0;
}

const FindingCase kCases[] = {
    // Folders whose "." or ".." is damaged or out of place.
    {"DotRenamed", 16, [](auto& b, const auto& r) { std::memcpy(&b[r.ClusterOffset(Dir(r))], ".  0       ", 11); },
     "Expected a valid '.' entry in this slot", "'\\DIR': the folder's first entry is not a '.'"},
    {"DotSwappedWithNextSlots", 32,
     [](auto& b, const auto& r) {
       uint8_t* at = &b[r.ClusterOffset(Dir(r))];
       for (int i = 0; i < 64; ++i) std::swap(at[i], at[64 + i]);
     },
     "Expected a valid '.' entry in this slot", "'\\DIR': the folder's first entry is not a '.'"},
    {"DotNamesAnotherCluster", 16, [](auto& b, const auto& r) { b[r.ClusterOffset(Dir(r)) + 26] += 1; },
     "Invalid '.' entry in the first slot", "'\\DIR': the folder's first entry is not a '.'"},
    {"DotDotNamesAnotherCluster", 32, [](auto& b, const auto& r) { b[r.ClusterOffset(Sub(r)) + 32 + 26] += 1; },
     "Invalid '..' entry in the second slot", "'\\DIR\\SUB': the folder's second entry is not a '..'"},
    {"DotDotOutOfPlace", 16,
     [](auto& b, const auto& r) { std::memcpy(&b[Entry(r, 0, "A       TXT")], "..         ", 11); },
     "Bad short file name (..)", "'\\': a '.' or '..' entry stands in slot"},
    // Boot sector layout.
    {"RootEntriesNotWholeSectors", 16, [](auto& b, const auto&) { fattest::WriteLe16(&b[17], 542); },
     "Root directory (542 entries) doesn't span an integral number of sectors", "does not fill a whole number"},
    {"ThreeFats", 16, [](auto& b, const auto&) { b[16] = 3; }, "only 1 or 2 FATs are supported",
     "the volume has 3 FATs"},
    {"FatTooSmallForTheClusters", 16,
     [](auto& b, const auto&) { fattest::WriteLe16(&b[22], fattest::ReadLe16(&b[22]) - 5); }, "but only space for",
     "cannot hold"},
    {"BackupBootLayoutDiffers", 32, [](auto& b, const auto&) { b[6 * 512 + 13] = 8; },
     "differences between boot sector and its backup", "differs from the boot sector in its layout (byte 13)"},
    {"FatMirroringOff", 32, [](auto& b, const auto&) { b[40] = 0x81; },
     "differences between boot sector and its backup", "FAT mirroring is off"},
    // FATs and flags.
    {"SecondFatDiffers", 16, [](auto& b, const auto& r) { PutFat16(b, r, 1, FreeCluster(r), 0xFFFF); },
     "FATs differ but appear to be intact", "FAT copy 1 differs from the first one"},
    {"LostCluster", 16,
     [](auto& b, const auto& r) {
       const uint32_t c = FreeCluster(r);
       PutFat16(b, r, 0, c, 0xFFFF), PutFat16(b, r, 1, c, 0xFFFF);
     },
     "Reclaimed 1 unused cluster", "lost clusters: 1 in use"},
    {"DirtyFlagInBootSector", 32, [](auto& b, const auto&) { b[0x41] |= 1; }, "Dirty bit is set",
     "the dirty flag is set"},
    {"DirtyFlagInFatEntryOne", 16,
     [](auto& b, const auto& r) { PutFat16(b, r, 0, 1, 0x7FFF), PutFat16(b, r, 1, 1, 0x7FFF); }, "Dirty bit is set",
     "FAT entry 1 says the volume was not cleanly unmounted"},
    // Long names and entries.
    {"LongNameChecksumWrong", 32, [](auto& b, const auto& r) { b[LongEntry(r) + 13] ^= 1; },
     "Checksum in long filename part wrong", "belongs to no name"},
    {"LongNameReservedByte", 16, [](auto& b, const auto& r) { b[LongEntry(r) + 12] = 1; },
     "Reserved field in VFAT long filename slot is not 0", "non-zero reserved fields"},
    {"LongNameStartCluster", 32, [](auto& b, const auto& r) { b[LongEntry(r) + 26] = 1; },
     "Start cluster field in VFAT long filename slot is not 0", "non-zero reserved fields"},
    {"FolderWithASize", 16, [](auto& b, const auto& r) { b[Entry(r, 0, "DIR        ") + 28] = 1; },
     "Directory has non-zero size", "'\\': the folder's entry has a size of 1 bytes"},
    // Cosmetic: nothing of where data lies depends on them.
    {"FsInfoFreeCountWrong", 32, [](auto& b, const auto&) { fattest::WriteLe32(&b[FsInfo(b) + 488], 1234); },
     "Free cluster summary wrong", nullptr, true},
    {"FsInfoSignatureBad", 32, [](auto& b, const auto&) { b[FsInfo(b)] ^= 1; }, "FSINFO sector has bad magic", nullptr},
    {"BootLabelNotValid", 16, [](auto& b, const auto&) { std::memcpy(&b[43], "bad*label  ", 11); },
     "Label 'bad*label' stored in boot sector is not valid", nullptr},
    {"BootLabelWithoutRootEntry", 32, [](auto& b, const auto&) { std::memcpy(&b[71], "OTHER      ", 11); },
     "but there is no volume label in root directory", nullptr},
    {"BackupBootDiffersOutsideLayout", 32, [](auto& b, const auto&) { b[6 * 512 + 70] ^= 0x10; },
     "differences between boot sector and its backup", nullptr},
};

class FindingTable : public ::testing::TestWithParam<FindingCase> {};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_P(FindingTable, DamageIsNeverWrittenAndCosmeticsAreHarmless) {
  const FindingCase& c = GetParam();
  const std::vector<uint8_t>& base = BaseImage(c.Bits);
  ASSERT_FALSE(base.empty());
  std::vector<uint8_t> bytes = base;
  c.Damage(bytes, RawFat(base));
  fattest::TempDir dir;
  const std::string path = dir / "v.img";
  fattest::WriteBytes(path, bytes);
  const std::string before = fattest::RunTool("fsck.fat -n " + Quote(path)).Output;
  ASSERT_NE(before.find(c.Fsck), std::string::npos) << "fsck.fat -n does not report the patch:\n" << before;
  const uint64_t checksum = fattest::Checksum(path);

  const auto run = fattest::RunProgram("env -u VANTRELO_DRIVES " + std::string(VANTRELO_CMD) + " -l '' -a 4 " +
                                       Quote(path) + " </dev/null");
  if (c.Ours != nullptr) {
    EXPECT_EQ(fattest::Checksum(path), checksum) << run.Output;
    EXPECT_EQ(Count(run.Output, c.Ours), 1u) << run.Output;
    // A volume that cannot be mounted at all is named in one line; a damaged one gets the advice.
    if (run.Output.find("cannot be mounted") == std::string::npos) {
      EXPECT_EQ(Count(run.Output, "fsck.fat -a"), 1u) << run.Output;
    }
    return;
  }
  EXPECT_NE(fattest::Checksum(path), checksum) << "a cosmetic finding keeps the volume writable\n" << run.Output;
  EXPECT_EQ(run.Output.find("damaged"), std::string::npos) << run.Output;
  const std::set<std::string> was = FsckFindings(before);
  const std::set<std::string> now = FsckFindings(fattest::RunTool("fsck.fat -n " + Quote(path)).Output);
  for (const std::string& line : now) EXPECT_TRUE(was.count(line)) << "new finding: " << line;
  if (c.Corrected) {
    EXPECT_TRUE(now.empty()) << *now.begin();
  }
  EXPECT_EQ(FileContents(path), FileContents(base));
}

INSTANTIATE_TEST_SUITE_P(Cases, FindingTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The undamaged images are written by the same run, and stay clean with every file identical: what
// the table shows is the damage, not an image that had nothing to move.
TEST(FindingTable, TheUndamagedImagesAreOptimized) {
  for (const int bits : {16, 32}) {
    fattest::TempDir dir;
    const std::string path = dir / "v.img";
    fattest::WriteBytes(path, BaseImage(bits));
    const uint64_t checksum = fattest::Checksum(path);
    const auto run = fattest::RunProgram("env -u VANTRELO_DRIVES " + std::string(VANTRELO_CMD) + " -l '' -a 4 " +
                                         Quote(path) + " </dev/null");
    EXPECT_NE(fattest::Checksum(path), checksum) << run.Output;
    const auto fsck = fattest::RunTool("fsck.fat -n " + Quote(path));
    EXPECT_EQ(fsck.Status, 0) << fsck.Output;
    EXPECT_EQ(FileContents(path), FileContents(BaseImage(bits)));
  }
}

}  // namespace
