// SPDX-License-Identifier: GPL-2.0-or-later
// Defragmentation and optimization of exFAT images written by exfat-fuse: fsck.exfat finds nothing,
// every file reads back identical through exfat-fuse, and the test's own reading finds no
// fragmented item, no cluster marked in use that nothing holds, and the volume flags as they were.
#include <gtest/gtest.h>

#include <map>

#include "tests/exfat/exfat_test_support.h"

namespace {

using exfatcheck::RawExfat;
using exfatcheck::RawItem;
using exfattest::Row;
using fatfault::Quote;

struct Case {
  const char* Name;
  const char* Arguments;
  uint32_t Mib, ClusterKib;
  bool Defragments;  // leaves no fragmented item
  bool ClosesGaps;   // leaves fewer gaps
};

class OptimizeExfat : public ::testing::TestWithParam<Case> {};

size_t FreeGaps(const RawExfat& raw) {
  size_t gaps = 0;
  for (uint32_t c = 2; c < raw.ClusterCount + 2; ++c)
    if (!raw.Allocated(c) && (c == 2 || raw.Allocated(c - 1))) ++gaps;
  return gaps;
}

TEST_P(OptimizeExfat, EveryFileSurvivesAndTheVolumeStaysConsistent) {
  SKIP_WITHOUT_FUSE();
  const Case c = GetParam();
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img");
  std::string error;
  ASSERT_TRUE(
      exfatcheck::BuildImage(image, c.Mib, c.ClusterKib, exfattest::StandardSteps(c.ClusterKib * 1024), 7, &error))
      << error;
  std::map<std::string, std::vector<uint8_t>> before, after;
  ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &before, &error)) << error;
  RawExfat start;
  ASSERT_TRUE(start.Load(image));

  const std::string out = exfattest::RunCmd(std::string(c.Arguments) + " " + Quote(image));
  ASSERT_NE(out.find("Finished."), std::string::npos) << out;
  const exfatcheck::FsckResult fsck = exfatcheck::Fsck(image, false);
  EXPECT_TRUE(fsck.Clean()) << fsck.Output;
  ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &after, &error)) << error;
  EXPECT_TRUE(before == after) << "a file differs after " << c.Arguments;

  RawExfat raw;
  ASSERT_TRUE(raw.Load(image));
  EXPECT_EQ(raw.Items.size(), start.Items.size());
  if (c.Defragments) {
    for (const RawItem& item : raw.Items) EXPECT_LE(item.Fragments(), 1u) << item.Path;
    EXPECT_EQ(Row(out, "Number of fragmented items"), 0) << out;
  }
  if (c.ClosesGaps) {
    EXPECT_LT(FreeGaps(raw), FreeGaps(start));
  }
  EXPECT_TRUE(raw.Leaked().empty()) << raw.Leaked().size() << " clusters leaked";
  EXPECT_EQ(raw.UsedClusters(), start.UsedClusters());
  EXPECT_EQ(raw.VolumeFlags & 2, 0) << "the dirty flag is left set";
  EXPECT_EQ(raw.PercentInUse, raw.UsedClusters() * 100 / raw.ClusterCount);
  // Every chained item ends its chain with the end mark.
  for (const RawItem& item : raw.Items) {
    if (!item.NoFatChain && !item.Clusters.empty()) {
      EXPECT_EQ(raw.Fat(item.Clusters.back()), 0xFFFFFFFFu) << item.Path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, OptimizeExfat,
                         ::testing::Values(Case{"Defragment", "-a 2", 16, 4, true, false},
                                           Case{"DefaultAction", "", 32, 4, false, true},
                                           Case{"FullOptimization4K", "-a 4", 16, 4, true, true},
                                           Case{"FullOptimization32K", "-a 4", 64, 32, true, true},
                                           Case{"FullOptimization128K", "-a 4", 128, 128, true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.Name); });

}  // namespace
