// SPDX-License-Identifier: GPL-2.0-or-later
// Damaged and hostile images: one clear message each, no crash, and not a byte written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/image_source.h"
#include "tests/fat/fat_test_support.h"

namespace {

using fattest::Quote;
using fattest::RawFat;
using fattest::RunTool;

// A FAT12 floppy with A.TXT (3 clusters), B.TXT (2), DIR\C.TXT (2) and DIR\SUB, one sector per cluster.
const std::vector<uint8_t>& BaseImage() {
  // The image is built on first use and shared by the whole program as a const reference, so a
  // test that damages it works on its own copy. The lambda has to return a value, which rules out
  // ASSERT macros here; a failed tool is recorded and building goes on.
  static const std::vector<uint8_t> image = [] {
    fattest::TempDir dir;
    const std::string path = dir / "base.img";
    EXPECT_EQ(RunTool("mkfs.fat -F 12 -s 1 -C " + Quote(path) + " 1440").Status, 0);
    // One host file, "src", is rewritten for each copy. With 512-byte clusters 1500 bytes take 3
    // of them, and 1000 and 600 bytes take 2 each.
    auto put = [&](const std::string& name, size_t bytes) {
      fattest::WriteBytes(dir / "src", std::vector<uint8_t>(bytes, 'x'));
      EXPECT_EQ(RunTool("mcopy -i " + Quote(path) + " " + Quote(dir / "src") + " ::/" + name).Status, 0);
    };
    put("A.TXT", 1500);
    put("B.TXT", 1000);
    // The folders must exist before DIR/C.TXT is copied into one of them.
    EXPECT_EQ(RunTool("mmd -i " + Quote(path) + " ::/DIR ::/DIR/SUB").Status, 0);
    put("DIR/C.TXT", 600);
    return fattest::ReadBytes(path);
  }();
  return image;
}

struct DamageCase {
  const char* Name;
  // Gets the bytes to change and a reader over the undamaged base, so lookups never depend on what
  // the patch has already overwritten.
  std::function<void(std::vector<uint8_t>&, const RawFat&)> Damage;
  bool Mountable;        // opens read-only with problems, or cannot be mounted at all
  const char* Expected;  // part of the one line that names the damage
};

// FAT12 only: an entry is 12 bits, so cluster n starts at byte n + n / 2 and shares a byte with
// its neighbour. Every FAT copy gets the same value, otherwise differing copies would be a second
// damage. The value must fit in 12 bits or it spills into the neighbour's entry.
void SetFat(std::vector<uint8_t>& image, const RawFat& raw, uint32_t cluster, uint32_t value) {
  for (uint32_t copy = 0; copy < raw.FatCount; ++copy) {
    uint8_t* p = image.data() + raw.FatOffset(copy) + cluster + cluster / 2;
    uint32_t pair = fattest::ReadLe16(p);
    // An odd cluster owns the upper 12 bits and an even one the lower 12; the remaining 4 belong
    // to the neighbour and are kept. With 0xABCD in place and the value 0xFFF, cluster 5 gives
    // 0xFFFD and cluster 4 gives 0xAFFF.
    pair = (cluster & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | value;
    fattest::WriteLe16(p, pair);
  }
}

// Returns the byte offset of a short entry in the image. Folder 0 is the root, and the name is the
// 11 bytes as stored: padded with spaces, without a dot. An offset of 0 means not found, since the
// boot sector lies there.
uint64_t Entry(const RawFat& raw, uint32_t folder, const char* name11) {
  const uint64_t at = raw.FindShortEntry(folder, name11);
  EXPECT_NE(at, 0u) << name11;
  return at;
}

uint32_t FolderCluster(const RawFat& raw) { return raw.FirstClusterAt(Entry(raw, 0, "DIR        ")); }

// Fixed offsets below 36 are boot sector fields. Inside a directory entry, offset 26 is the low
// word of the first cluster and offset 28 the file size. A.TXT has 3 clusters, so a size of 400,
// which needs only one, leaves its chain running past the size.
const DamageCase kCases[] = {
    {"Truncated", [](auto& image, const auto&) { image.resize(image.size() / 2); }, true, "the image is truncated"},
    {"SectorsPerClusterZero", [](auto& image, const auto&) { image[13] = 0; }, false, "sectors per cluster is 0"},
    {"BytesPerSectorZero", [](auto& image, const auto&) { fattest::WriteLe16(&image[11], 0); }, false,
     "bytes per sector is 0"},
    {"BytesPerSector3000", [](auto& image, const auto&) { fattest::WriteLe16(&image[11], 3000); }, false,
     "bytes per sector is 3000"},
    {"FatBeyondTheFile",
     [](auto& image, const auto&) {
       // The FATs would end at byte (1 + 4000) * 512 = 2048512, while the file has only 1440 *
       // 1024 = 1474560 bytes.
       fattest::WriteLe16(&image[22], 2000);  // two FATs of 2000 sectors, and a volume to match
       // A 16-bit sector count of 0 sends the reader to the 32-bit count at offset 32.
       fattest::WriteLe16(&image[19], 0);
       fattest::WriteLe32(&image[32], 1 + 4000 + 14 + 40000);
     },
     false, "the FATs end at byte"},
    {"LoopingChain",
     [](auto& image, const auto& raw) {
       // The last cluster points back to the first, so a walk along the chain never meets an end
       // mark.
       const auto chain = raw.Chain(raw.FirstClusterAt(Entry(raw, 0, "A       TXT")));
       SetFat(image, raw, chain.back(), chain.front());
     },
     true, "loops back"},
    {"CrossLink",
     [](auto& image, const auto& raw) {
       // B's first cluster now leads to A's second, so both files claim A's last two clusters. B's
       // own second cluster is left without an owner, a follow-up problem that may be listed after
       // the cross-link.
       const auto a = raw.Chain(raw.FirstClusterAt(Entry(raw, 0, "A       TXT")));
       const auto b = raw.Chain(raw.FirstClusterAt(Entry(raw, 0, "B       TXT")));
       SetFat(image, raw, b.front(), a[1]);  // B's chain now runs on through A's
     },
     true, "cross-linked"},
    {"ChainPastSize",
     [](auto& image, const auto& raw) { fattest::WriteLe32(&image[Entry(raw, 0, "A       TXT") + 28], 400); }, true,
     "runs past its size"},
    {"ClustersWithoutSize",
     [](auto& image, const auto& raw) { fattest::WriteLe32(&image[Entry(raw, 0, "A       TXT") + 28], 0); }, true,
     "has size 0 but starts at cluster"},
    {"DirectoryLoop",
     [](auto& image, const auto& raw) {
       // SUB is looked up inside DIR, not in the root.
       const uint64_t sub = Entry(raw, FolderCluster(raw), "SUB        ");
       fattest::WriteLe16(&image[sub + 26], FolderCluster(raw));  // DIR\SUB is DIR again
     },
     true, "contains itself"},
    {"FolderNamedStar",
     [](auto& image, const auto& raw) { std::memcpy(&image[Entry(raw, 0, "DIR        ")], "*          ", 11); }, true,
     "character Windows does not allow"},
    {"DuplicateName",
     [](auto& image, const auto& raw) { std::memcpy(&image[Entry(raw, 0, "B       TXT")], "A       TXT", 11); }, true,
     "appears twice"},
};

// Holds no state. The plain TESTs below can share the name because the table's tests are
// registered as Cases/DamagedImage.
class DamagedImage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedImage, IsReportedOnceAndNeverWritten) {
  const DamageCase& c = GetParam();
  std::vector<uint8_t> bytes = BaseImage();
  ASSERT_GT(bytes.size(), 0u);
  {
    const RawFat raw(BaseImage());
    c.Damage(bytes, raw);
  }
  fattest::TempDir dir;
  const std::string path = dir / "damaged.img";
  fattest::WriteBytes(path, bytes);
  const uint64_t before = fattest::Checksum(path);
  {
    // The volumes are destroyed at the end of this scope, before the checksum is compared, so a
    // write made while closing is caught too.
    std::vector<posix::SourceVolume> volumes;
    std::string error;
    // Opening the source succeeds even for a volume that cannot be mounted; that case shows as a
    // null Provider further down.
    ASSERT_TRUE(posix::OpenImageSource(path, &volumes, &error)) << error;
    ASSERT_EQ(volumes.size(), 1u);
    const posix::SourceVolume& volume = volumes[0];
    if (c.Mountable) {
      ASSERT_TRUE(volume.Provider);
      // The damage is named first; what follows from it (the clusters a broken chain lost) may follow.
      ASSERT_GE(volume.Problems.size(), 1u);
      EXPECT_NE(volume.Problems[0].find(c.Expected), std::string::npos) << volume.Problems[0];
      EXPECT_TRUE(volume.Provider->IsReadOnly());
      const auto report = posix::DamageReport("'damaged.img'", volume);
      ASSERT_GE(report.size(), 3u);
      // A find result of 0 means that the line starts with the image's name.
      EXPECT_EQ(report[0].find("'damaged.img'"), 0u) << report[0];
      EXPECT_NE(report.back().find("fsck.fat"), std::string::npos) << report.back();
      // What can be read still is, and every attempt to write is refused.
      std::vector<posix::DirEntry> root;
      EXPECT_EQ(volume.Provider->List(volume.Provider->Root(), &root), 0u);
      // LCNs count from 0, so TotalClusters() - 1 is the volume's last cluster.
      for (const auto& entry : root)
        EXPECT_EQ(volume.Provider->Move(entry.Node, 0, volume.Provider->TotalClusters() - 1, 1),
                  static_cast<DWORD>(ERROR_WRITE_PROTECT));
      // A flush must not write either; the checksum at the end covers it.
      volume.Provider->Flush();
    } else {
      EXPECT_FALSE(volume.Provider);
      const std::string reason = posix::UnmountableReason("'damaged.img'", volume);
      EXPECT_NE(reason.find(c.Expected), std::string::npos) << reason;
      EXPECT_EQ(reason.find("'damaged.img'"), 0u) << reason;
    }
  }
  EXPECT_EQ(fattest::Checksum(path), before);
}

// The names become part of the test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedImage, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The counterpart to the table: if every image were opened read-only with a problem, the damage
// cases alone could not tell.
TEST(DamagedImage, TheUndamagedBaseOpensCleanAndWritable) {
  fattest::TempDir dir;
  const std::string path = dir / "base.img";
  fattest::WriteBytes(path, BaseImage());
  std::vector<posix::SourceVolume> volumes;
  std::string error;
  ASSERT_TRUE(posix::OpenImageSource(path, &volumes, &error)) << error;
  ASSERT_EQ(volumes.size(), 1u);
  ASSERT_TRUE(volumes[0].Provider);
  EXPECT_TRUE(volumes[0].Problems.empty());
  EXPECT_FALSE(volumes[0].Provider->IsReadOnly());
  EXPECT_TRUE(posix::DamageReport("'base.img'", volumes[0]).empty());
}

// What a crash can leave (a lost cluster, the dirty flag) makes the volume read-only until fsck.fat -a
// has repaired it; then it is writable again.
TEST(DamagedImage, CrashLeftoversAreReadOnlyUntilRepaired) {
  std::vector<uint8_t> bytes = BaseImage();
  const RawFat raw(BaseImage());
  uint32_t lost = 0;
  // Cluster numbers run from 2 to ClusterCount + 1. The search goes down from the top and stops at
  // the first free one; 0 stands for none found.
  for (uint32_t c = raw.ClusterCount + 1; c >= 2 && lost == 0; --c)
    if (raw.Entry(c) == 0) lost = c;
  ASSERT_NE(lost, 0u);
  // 0xFFF marks the end of a chain, but no directory entry leads here, so the cluster is in use
  // and owned by nobody.
  SetFat(bytes, raw, lost, 0xFFF);
  bytes[37] |= 0x01;  // the dirty flag of FAT12/16
  fattest::TempDir dir;
  const std::string path = dir / "crashed.img";
  fattest::WriteBytes(path, bytes);
  {
    std::vector<posix::SourceVolume> volumes;
    std::string error;
    ASSERT_TRUE(posix::OpenImageSource(path, &volumes, &error)) << error;
    ASSERT_TRUE(volumes.at(0).Provider);
    ASSERT_EQ(volumes[0].Problems.size(), 2u);
    EXPECT_NE(volumes[0].Problems[0].find("dirty flag"), std::string::npos) << volumes[0].Problems[0];
    // The space after the 1 keeps a count such as 10 from matching.
    EXPECT_NE(volumes[0].Problems[1].find("lost clusters: 1 "), std::string::npos) << volumes[0].Problems[1];
    EXPECT_TRUE(volumes[0].Provider->IsReadOnly());
  }
  // Status 1 says that fsck.fat found errors; 0 would mean it saw nothing to repair. The volume
  // was closed above, so no open session sees the file change.
  ASSERT_EQ(RunTool("fsck.fat -a " + Quote(path)).Status, 1);
  std::vector<posix::SourceVolume> volumes;
  std::string error;
  ASSERT_TRUE(posix::OpenImageSource(path, &volumes, &error)) << error;
  ASSERT_TRUE(volumes.at(0).Provider);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(volumes[0].Problems.empty()) << volumes[0].Problems.front();
  EXPECT_FALSE(volumes[0].Provider->IsReadOnly());
}

// Many damages at once are listed up to a limit and then counted, not printed without end.
TEST(DamagedImage, ManyProblemsAreCappedAndCounted) {
  fattest::TempDir dir;
  const std::string path = dir / "many.img";
  ASSERT_EQ(RunTool("mkfs.fat -F 12 -s 1 -C " + Quote(path) + " 1440").Status, 0);
  // 1200 bytes take 3 clusters, so a size of 10 later leaves two clusters too many in each of the
  // 40 chains.
  for (int i = 0; i < 40; ++i) {
    fattest::WriteBytes(dir / "src", std::vector<uint8_t>(1200, 'y'));
    ASSERT_EQ(
        RunTool("mcopy -i " + Quote(path) + " " + Quote(dir / "src") + " ::/F" + std::to_string(i) + ".BIN").Status, 0);
  }
  std::vector<uint8_t> bytes = fattest::ReadBytes(path);
  const RawFat raw(bytes);
  for (uint64_t at : raw.DirEntryOffsets(0)) {
    // A first byte of 0 marks the end of the directory; no entry follows it.
    if (bytes[at] == 0) break;
    if (bytes[at] == 'F') fattest::WriteLe32(&bytes[at + 28], 10);  // each chain now runs past its size
  }
  fattest::WriteBytes(path, bytes);
  std::vector<posix::SourceVolume> volumes;
  std::string error;
  ASSERT_TRUE(posix::OpenImageSource(path, &volumes, &error)) << error;
  const auto& problems = volumes.at(0).Problems;
  // 20 problems are listed and one last line counts the other 40 - 20 = 20.
  ASSERT_EQ(problems.size(), 21u);
  EXPECT_EQ(problems.back(), "20 more problems");
}

}  // namespace
