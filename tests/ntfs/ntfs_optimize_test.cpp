// SPDX-License-Identifier: GPL-2.0-or-later
// The program's moving actions on fragmented NTFS images from the image maker, cluster sizes 512 B
// to 64 KiB, some filled until files lie in the MFT zone: the volume stays clean, every file reads
// back as written through a fresh FUSE mount, no fragmented item is left, and the steps that empty
// the MFT zone leave nothing in it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/exfat/exfat_test_support.h"
#include "tests/ntfs/ntfs_reading.h"

namespace {

using fatfault::Quote;

struct Shape {
  uint32_t Cluster;
  const char* Size;
  bool IntoMftZone;
};

// Named in the test list, not dumped as bytes.
void PrintTo(const Shape& shape, std::ostream* out) {
  *out << shape.Cluster << " B clusters, " << shape.Size << (shape.IntoMftZone ? ", filled into the MFT zone" : "");
}

// Items that start in the MFT, its zone or the mirror's span, as the engine draws them.
size_t InZones(const ntfstest::VolumeReading& r) {
  size_t count = 0;
  for (const ntfstest::ItemReading& item : r.Items) count += item.FirstLcn >= 0 && r.InZones(item.FirstLcn);
  return count;
}

// The longest run of free clusters outside those zones.
uint64_t LargestGap(const ntfstest::VolumeReading& r) {
  uint64_t largest = 0, run = 0;
  for (uint64_t c = 0; c < r.TotalClusters; ++c) {
    run = r.InZones(int64_t(c)) || ((r.Bitmap[c / 8] >> (c % 8)) & 1) ? 0 : run + 1;
    largest = std::max(largest, run);
  }
  return largest;
}

class NtfsOptimizeImages : public ::testing::TestWithParam<Shape> {};

TEST_P(NtfsOptimizeImages, EachActionLeavesItCleanWholeAndInOnePiece) {
  if (!ntfstest::FuseAvailable()) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here";
  const Shape shape = GetParam();
  fatfault::ScratchDir dir;
  const std::string base = dir.File("base.img");
  std::vector<ntfstest::ManifestEntry> manifest;
  std::string error;
  ASSERT_TRUE(ntfstest::BuildImage(base,
                                   "--size " + std::string(shape.Size) + " --cluster " + std::to_string(shape.Cluster) +
                                       " --files 80 --seed " + std::to_string(shape.Cluster + 1) +
                                       (shape.IntoMftZone ? " --mft-zone" : ""),
                                   &manifest, &error))
      << error;
  const std::vector<std::string> paths = ntfstest::PathsOf(manifest);
  ntfstest::VolumeReading before;
  ASSERT_TRUE(ntfstest::Read(base, paths, &before, &error)) << error;
  size_t fragmented = 0;
  for (const ntfstest::ItemReading& item : before.Items) fragmented += item.Fragments > 1;
  EXPECT_GE(fragmented, 3u);
  if (shape.IntoMftZone) {
    EXPECT_GE(InZones(before), 3u) << "the image should hold files in the MFT zone";
  }

  for (const char* action : {"-a 2", "", "-a 4"}) {
    SCOPED_TRACE(std::string("action '") + action + "'");
    const std::string image = dir.File(std::string("run") + (action[0] ? action + 3 : "3") + ".img");
    ASSERT_TRUE(fatfault::CopySparse(base, image));
    int status = 0;
    const std::string out = exfattest::RunCmd(std::string(action) + " " + Quote(image), &status,
                                              "XDG_STATE_HOME=" + Quote(dir.File("state")));
    EXPECT_EQ(status, 0) << out;
    const fatfault::CommandResult check = fatfault::RunCommand("ntfsresize -i -f -P " + Quote(image));
    EXPECT_EQ(check.Status, 0) << check.Output;
    EXPECT_TRUE(ntfstest::ContentsMatch(image, manifest, 0, dir.File("mnt"), &error)) << error;
    ntfstest::VolumeReading after;
    ASSERT_TRUE(ntfstest::Read(image, paths, &after, &error)) << error;
    // Left in pieces only what no gap could take whole.
    const uint64_t largest = LargestGap(after);
    for (const ntfstest::ItemReading& item : after.Items)
      if (item.Clusters <= largest) {
        EXPECT_LE(item.Fragments, 1u) << item.Path << "\n" << out;
      }
    // The MFT zone step runs in the default action and in the full optimization.
    if (action[0] == 0 || std::string(action) == "-a 4") {
      EXPECT_EQ(InZones(after), 0u) << out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsOptimizeImages,
                         ::testing::Values(Shape{512, "128M", false}, Shape{1024, "128M", true},
                                           Shape{4096, "128M", true}, Shape{16384, "512M", false},
                                           Shape{65536, "1G", false}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::to_string(info.param.Cluster) + "Bytes" + info.param.Size +
                                  (info.param.IntoMftZone ? "FilledIntoTheMftZone" : "");
                         });

}  // namespace
