// SPDX-License-Identifier: GPL-2.0-or-later
// The image maker: deterministic, consistent by fsck.fat, and as fragmented and as full as asked,
// counted by the test's own FAT reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fat/fat_test_support.h"

namespace {

using fattest::Quote;
using fattest::RawFat;
using fattest::RunTool;

// Bits, Partitions and NearlyFull are what the test expects of the image, not something read from
// Options, so a changed option needs its field changed with it. Name ends up in the test's name
// and must be unique, with letters and digits only.
struct MakeCase {
  const char* Name;
  const char* Options;
  int Bits;
  int Partitions;  // 0: no partition table
  bool NearlyFull;
};

const MakeCase kCases[] = {
    {"Fat12", "--fat 12 --size 2M --files 80 --fragment 0.6 --bad 2", 12, 0, false},
    {"Fat16", "--fat 16 --size 24M --files 200 --fragment 0.4 --fats 1", 16, 0, false},
    {"Fat32", "--fat 32 --size 40M --files 150 --cluster 512", 32, 0, false},
    {"Fat16Full", "--fat 16 --size 8M --files 150 --fragment 0.5 --full", 16, 0, true},
    {"Mbr3", "--fat 16 --size 40M --files 80 --mbr 3", 16, 3, false},
};

class MakeImageTool : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakeImageTool, MakesConsistentFragmentedImagesFromASeed) {
  const MakeCase& c = GetParam();
  fattest::TempDir dir;
  // Each image gets its manifest beside it, named after it: "a.img" goes with "a.img.txt".
  auto make = [&](const std::string& name, int seed) {
    const auto r = RunTool(fattest::MakeImageTool() + " --quiet --seed " + std::to_string(seed) + " " + c.Options +
                           " --manifest " + Quote(dir / (name + ".txt")) + " " + Quote(dir / name));
    EXPECT_EQ(r.Status, 0) << r.Output;
  };
  make("a.img", 5);
  make("b.img", 5);
  make("c.img", 6);
  EXPECT_EQ(fattest::ReadBytes(dir / "a.img"), fattest::ReadBytes(dir / "b.img")) << "the same seed made other bytes";
  EXPECT_NE(fattest::Checksum(dir / "a.img"), fattest::Checksum(dir / "c.img"));

  const std::vector<uint8_t> bytes = fattest::ReadBytes(dir / "a.img");
  // A volume without a partition table starts at byte 0. With a table, the offsets come from the
  // entries instead: entry p is at 446 + 16 * p and holds its start sector 8 bytes in, so for p =
  // 1 that is byte 470.
  std::vector<uint64_t> offsets{0};
  if (c.Partitions > 0) {
    offsets.clear();
    for (int p = 0; p < c.Partitions; ++p)
      offsets.push_back(uint64_t(fattest::ReadLe32(&bytes[446 + 16 * p + 8])) * 512);
    EXPECT_EQ(bytes[510], 0x55);
    EXPECT_EQ(bytes[511], 0xAA);
  }
  const auto lines = fattest::ReadManifest(dir / "a.img.txt");
  for (size_t p = 0; p < offsets.size(); ++p) {
    SCOPED_TRACE("volume " + std::to_string(p));
    const RawFat raw(bytes, offsets[p]);
    EXPECT_EQ(raw.FatBits, c.Bits);
    // fsck.fat reads a volume, not a disk: hand it the partition's bytes.
    std::vector<uint8_t> volume(bytes.begin() + long(offsets[p]),
                                bytes.begin() + long(offsets[p] + raw.TotalSectors * raw.BytesPerSector));
    fattest::WriteBytes(dir / "volume.img", volume);
    const auto fsck = RunTool("fsck.fat -n " + Quote(dir / "volume.img"));
    EXPECT_EQ(fsck.Status, 0) << fsck.Output;
    EXPECT_EQ(fsck.Output.find("\n  "), std::string::npos) << fsck.Output;  // no complaint lines

    size_t fragmentedFiles = 0, fragmentedDirs = 0, emptyFiles = 0, longNames = 0, foreignNames = 0, depth = 0;
    for (const auto& line : lines) {
      // The manifest counts partitions from 1 and uses 0 when there is no table, while p counts
      // from 0.
      if (line.Partition != (c.Partitions ? p + 1 : 0)) continue;
      // First cluster 0 means nothing is allocated, so there is no chain to follow.
      if (line.FirstCluster == 0) {
        emptyFiles += !line.IsDirectory;
        continue;
      }
      const auto chain = raw.Chain(line.FirstCluster);
      // The size is rounded up to whole clusters: with 512-byte clusters, 512 bytes need 1 and 513
      // need 2. A directory's chain is compared with itself, so this checks files only.
      EXPECT_EQ(chain.size(),
                line.IsDirectory ? chain.size() : (line.Size + raw.BytesPerCluster() - 1) / raw.BytesPerCluster())
          << line.Path;
      size_t runs = 0;
      // A run starts at the first cluster and wherever a cluster does not follow its predecessor:
      // the chain 5, 6, 9 has two runs.
      for (size_t i = 0; i < chain.size(); ++i) runs += i == 0 || chain[i] != chain[i - 1] + 1;
      EXPECT_EQ(runs, line.Fragments) << line.Path;
      (line.IsDirectory ? fragmentedDirs : fragmentedFiles) += runs > 1;
      const std::string name = line.Path.substr(line.Path.rfind('/') + 1);
      // A long name counts when the last parts of the two paths differ. Without a slash, rfind
      // gives npos, and adding 1 wraps to 0, which keeps the whole string.
      longNames += name != line.ShortPath.substr(line.ShortPath.rfind('/') + 1);
      // This counts bytes, not names, which is enough for the check that there are some at all.
      for (unsigned char ch : name) foreignNames += ch >= 0x80;
      depth = std::max<size_t>(depth, std::count(line.Path.begin(), line.Path.end(), '/'));
    }
    EXPECT_GE(emptyFiles, 1u);
    EXPECT_GT(longNames, 0u);
    EXPECT_GT(foreignNames, 0u);
    EXPECT_GE(depth, 3u);
    EXPECT_GT(fragmentedFiles, 0u);
    if (c.Partitions == 0) {
      EXPECT_GT(fragmentedDirs, 0u);
    }

    // Free space in several small gaps; nearly full leaves at most a few percent.
    uint32_t free = 0, gaps = 0;
    // Data clusters are numbered from 2, so the last one is ClusterCount + 1.
    for (uint32_t cl = 2; cl < raw.ClusterCount + 2; ++cl) {
      const bool isFree = raw.Entry(cl) == 0;
      free += isFree;
      // A gap is counted at its first free cluster. Cluster 2 has no data cluster before it, so it
      // opens a gap whenever it is free.
      gaps += isFree && (cl == 2 || raw.Entry(cl - 1) != 0);
    }
    EXPECT_GT(gaps, 3u);
    if (c.NearlyFull) {
      // At most 2 percent may be free here; the other images must keep more than 20 percent free.
      EXPECT_LE(free, raw.ClusterCount / 50) << free << " of " << raw.ClusterCount << " free";
    } else {
      EXPECT_GT(free, raw.ClusterCount / 5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MakeImageTool, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(MakeImageToolOptions, RefusesWhatItCannotMake) {
  fattest::TempDir dir;
  // FAT16 cannot fit in 1M: even clusters of 512 bytes give at most 2048, and the type begins at
  // 4085.
  for (const char* options : {"--fat 13", "--fat 16 --size 1M", "--fragment 2", "--mbr 5", "--size 1000"}) {
    const auto r = RunTool(fattest::MakeImageTool() + " --quiet " + options + " " + Quote(dir / "x.img"));
    EXPECT_NE(r.Status, 0) << options;
    EXPECT_NE(r.Output.find("make_image: "), std::string::npos) << options << ": " << r.Output;
  }
}

}  // namespace
