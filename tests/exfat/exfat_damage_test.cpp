// SPDX-License-Identifier: GPL-2.0-or-later
// Damaged and hostile exFAT images: the program says what is wrong once, does not crash, and
// writes not one byte.
#include <gtest/gtest.h>

#include <functional>

#include "platform/posix/little_endian.h"
#include "tests/exfat/exfat_test_support.h"

namespace {

using exfatcheck::RawExfat;
using exfatcheck::RawItem;
using exfatcheck::WriteStep;
using fatfault::Quote;
using posix::WriteLe16;
using posix::WriteLe32;

// Damages copies of one sound image, a single way per case, and runs the program's full
// optimization on each. A case edits the bytes in memory at offsets taken from the parse of the
// undamaged image, and recomputes a checksum where a mismatch would hide the damage it is after.
// The test then looks for the case's message exactly once in the output and compares the image
// byte for byte with what it wrote before the run.
void Put64(uint8_t* p, uint64_t v) {
  WriteLe32(p, uint32_t(v));
  WriteLe32(p + 4, uint32_t(v >> 32));
}

// The test's own checksums: a set's over its entries without bytes 2 and 3, a boot region's over
// its first 11 sectors without VolumeFlags and PercentInUse.
void FixSetChecksum(std::vector<uint8_t>& image, const RawItem& item) {
  // Reads each entry at its own offset, so the set need not lie in one piece. Call it after the
  // last change to the set, or the stored sum is stale again.
  uint16_t sum = 0;
  for (size_t k = 0; k < item.Entries.size(); ++k)
    for (size_t i = 0; i < 32; ++i) {
      if (k == 0 && (i == 2 || i == 3)) continue;
      // Rotates the sum right by one bit and adds the byte, wrapping at 16 bits: sum 3 and byte 5
      // give 0x8000 + 1 + 5 = 0x8006.
      sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + image[item.Entries[k] + i]);
    }
  WriteLe16(&image[item.Entries[0] + 2], sum);
}
void FixBootChecksum(std::vector<uint8_t>& image, size_t region) {
  uint32_t sum = 0;
  // Region 0 is the main boot region and region 1 its backup, which starts 12 sectors later at
  // byte 6144.
  const size_t base = region * 12 * 512;
  for (size_t i = 0; i < 11 * 512; ++i) {
    // These bytes may change without a new checksum, which is why the DirtyFlag case can set byte
    // 106 and needs no fix.
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + image[base + i];
  }
  // The twelfth sector repeats the 32-bit sum 128 times, and each copy has to match.
  for (size_t i = 0; i < 512; i += 4) WriteLe32(&image[base + 11 * 512 + i], sum);
}

struct DamageCase {
  const char* Name;
  // Gets the bytes to change and the parse of the sound image. The bytes keep their length, so the
  // offsets of the parse remain valid.
  std::function<void(std::vector<uint8_t>&, const RawExfat&)> Damage;
  const char* Message;  // a part of the one line that names the problem
  bool Mounts;          // mounted read-only (else not mounted at all)
};

// The path must exist in the base image, since the result of Find is dereferenced at once.
const RawItem& Item(const RawExfat& raw, const char* path) { return *raw.Find(path); }
// Offset of the Stream Extension entry. The cases add 1 for its flags, 3 for the name length, 8
// for the valid length, 20 for the first cluster and 24 for the data length.
uint64_t Stream(const RawItem& item) { return item.Entries[1]; }

const DamageCase kCases[] = {
    {"MainBootChecksum", [](std::vector<uint8_t>& image, const RawExfat&) { image[300] ^= 0x5A; },
     "the main boot region is damaged (the boot checksum does not match); the backup boot region was used", true},
    {"BothBootChecksums",
     [](std::vector<uint8_t>& image, const RawExfat&) {
       image[300] ^= 0x5A;
       // The same change in the backup region leaves no valid one to fall back on.
       image[12 * 512 + 300] ^= 0x5A;
     },
     "cannot be mounted: neither boot region is valid: the boot checksum does not match", false},
    {"HeapPastTheEnd",
     [](std::vector<uint8_t>& image, const RawExfat& raw) {
       for (size_t region = 0; region < 2; ++region) {
         // Moves the heap 8 sectors, or 4096 bytes, further while the cluster count stays. Both
         // regions get it, with correct checksums, so that the geometry is refused and not a
         // checksum.
         Put64(&image[region * 12 * 512 + 72], raw.HeapOffset / 512 + 8);
         FixBootChecksum(image, region);
       }
     },
     "past the end of the volume", false},
    {"BitmapTooSmall",
     [](std::vector<uint8_t>& image, const RawExfat& raw) {
       for (uint32_t at = 0; at < raw.BytesPerCluster; at += 32) {
         uint8_t* e = &image[raw.ClusterOffset(raw.RootCluster) + at];
         // A length of one byte covers only 8 clusters. The bitmap entry belongs to no entry set,
         // so there is no set checksum to renew.
         if (e[0] == 0x81) Put64(e + 24, 1);
       }
     },
     "the allocation bitmap holds 1 bytes", true},
    {"LoopingChain",
     [](std::vector<uint8_t>& image, const RawExfat& raw) {
       const RawItem& item = Item(raw, "chained.bin");
       // The second cluster's FAT entry, four bytes wide, now leads back to the first cluster and
       // not on to the third.
       WriteLe32(&image[raw.FatOffset + uint64_t(item.Clusters[1]) * 4], item.Clusters[0]);
     },
     "'\\chained.bin': its cluster chain loops back to cluster", true},
    {"CrossLink",
     [](std::vector<uint8_t>& image, const RawExfat& raw) {
       const RawItem& victim = Item(raw, "x/b.txt");
       // Both files now claim the clusters of a.txt; without the new checksum the entry set would
       // be rejected before its clusters matter.
       WriteLe32(&image[Stream(victim) + 20], Item(raw, "x/a.txt").FirstCluster);
       FixSetChecksum(image, victim);
     },
     "'\\x\\a.txt' and '\\x\\b.txt' are cross-linked at cluster", true},
    {"WrongSetChecksum",
     [](std::vector<uint8_t>& image, const RawExfat& raw) { image[Item(raw, "x/a.txt").Entries[0] + 2] ^= 1; },
     "'\\x\\a.txt': the checksum of its entry set does not match", true},
    {"NameLongerThanItsEntries",
     [](std::vector<uint8_t>& image, const RawExfat& raw) {
       const RawItem& item = Item(raw, "x/a.txt");
       // One name entry holds 15 characters, so a length of 40 would need three entries where the
       // set has one.
       image[Stream(item) + 3] = 40;
       FixSetChecksum(image, item);
     },
     "a name of 40 characters is longer than its 1 name entries hold", true},
    {"DirectoryLoop",
     [](std::vector<uint8_t>& image, const RawExfat& raw) {
       const RawItem& parent = Item(raw, "x");
       const RawItem& child = Item(raw, "x/y");
       WriteLe32(&image[Stream(child) + 20], parent.FirstCluster);
       Put64(&image[Stream(child) + 24], parent.DataLength);
       Put64(&image[Stream(child) + 8], parent.DataLength);
       // With the first cluster, both lengths and the flags of x, the folder y reads exactly the
       // entries of x and so finds itself inside.
       image[Stream(child) + 1] = image[Stream(parent) + 1];
       FixSetChecksum(image, child);
     },
     "'\\x\\y': the folder contains itself (a directory loop via '\\x')", true},
    {"DirtyFlag", [](std::vector<uint8_t>& image, const RawExfat&) { image[106] |= 2; },
     "the volume is marked dirty: it was not cleanly unmounted", true},
};

class DamagedExfat : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedExfat, OneMessageNoCrashNothingWritten) {
  SKIP_WITHOUT_FUSE();
  // The statics build the base image once for all cases, in this order: the folder, the path in
  // it, then the image.
  static fatfault::ScratchDir built;
  static const std::string base = built.File("base.img");
  static const bool made = [] {
    std::string error;
    // Appending to chained.bin in turns with other files leaves its three clusters apart, so it
    // has a FAT chain for LoopingChain to bend.
    return exfatcheck::BuildImage(base, 8, 4,
                                  {{WriteStep::Dir, "x"},
                                   {WriteStep::Dir, "x/y"},
                                   {WriteStep::Append, "x/a.txt", 5000},
                                   {WriteStep::Append, "chained.bin", 4096},
                                   {WriteStep::Append, "x/b.txt", 5000},
                                   {WriteStep::Append, "chained.bin", 4096},
                                   {WriteStep::Append, "x/y/c.txt", 100},
                                   {WriteStep::Append, "chained.bin", 4096}},
                                  2, &error);
  }();
  ASSERT_TRUE(made);
  RawExfat raw;
  ASSERT_TRUE(raw.Load(base));
  fatfault::ScratchDir dir;
  const std::string image = dir.File("bad.img");
  // A copy is damaged, while raw keeps describing the sound image.
  std::vector<uint8_t> bytes = raw.Bytes();
  GetParam().Damage(bytes, raw);
  ASSERT_TRUE(fatfault::WriteFileBytes(image, bytes));

  // A full optimization is the run that would write to the image if the damage went unnoticed.
  const std::string out = exfattest::RunCmd("-a 4 " + Quote(image));
  EXPECT_NE(out.find(GetParam().Message), std::string::npos) << out;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  // Finding the text is not enough: a second copy of the message fails too.
  EXPECT_EQ(count(GetParam().Message), 1u) << out;
  // An image that cannot be mounted has no read-only notice or repair advice to check.
  if (GetParam().Mounts) {
    EXPECT_EQ(count("is damaged; it was mounted read-only"), 1u) << out;
    EXPECT_EQ(count("Run fsck.exfat -y on it to repair it (fsck.exfat -n only checks)."), 1u) << out;
  }
  std::vector<uint8_t> after;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &after));
  EXPECT_TRUE(after == bytes) << "a damaged image was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedExfat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.Name); });

}  // namespace
