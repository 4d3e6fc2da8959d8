// SPDX-License-Identifier: GPL-2.0-or-later
// Analysis of exFAT images written by exfat-fuse: the report's rows against the test's own reading
// of the image, the provider's answers for every item, and not one byte written.
#include <gtest/gtest.h>

#include <map>

#include "platform/posix/volumes/exfat/exfat_volume.h"
#include "tests/exfat/exfat_test_support.h"

namespace {

using exfatcheck::RawExfat;
using exfatcheck::RawItem;
using exfattest::Row;
using fatfault::Quote;

// Image size in MiB and cluster size in KiB; the test multiplies the latter by 1024 where it needs
// bytes, so 4 becomes 4096.
struct Geometry {
  uint32_t Mib, ClusterKib;
};

class AnalyzeExfat : public ::testing::TestWithParam<Geometry> {};

TEST_P(AnalyzeExfat, ReportRowsMatchTheImageAndNothingIsWritten) {
  SKIP_WITHOUT_FUSE();
  const Geometry geometry = GetParam();
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img");
  std::string error;
  ASSERT_TRUE(exfatcheck::BuildImage(image, geometry.Mib, geometry.ClusterKib,
                                     exfattest::StandardSteps(geometry.ClusterKib * 1024), 5, &error))
      << error;
  RawExfat raw;
  ASSERT_TRUE(raw.Load(image));
  // The bytes are kept before the analysis runs, as the comparison at the end needs the image as
  // it was built.
  std::vector<uint8_t> before;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &before));

  const std::string out = exfattest::RunCmd("-a 1 " + Quote(image));
  uint64_t files = 0, dirs = 0, clusters = 0, fragmented = 0, fragmentedClusters = 0;
  for (const RawItem& item : raw.Items) {
    // An empty file holds no cluster, and the engine reports only items that do.
    if (item.Clusters.empty()) continue;
    (item.IsDirectory ? dirs : files) += 1;
    clusters += item.Clusters.size();
    // A fragmented item counts with its whole length, not just the pieces out of place: 10
    // clusters in two pieces add 1 to the items and 10 to the clusters.
    if (item.Fragments() > 1) {
      ++fragmented;
      fragmentedClusters += item.Clusters.size();
    }
  }
  // With no fragmented files in the image, the two fragmentation rows below would only compare
  // zero with zero.
  EXPECT_GT(fragmented, 3u) << "the image should hold fragmented files";
  EXPECT_EQ(Row(out, "Number of files analyzed"), static_cast<long long>(files)) << out;
  EXPECT_EQ(Row(out, "Number of directories analyzed"), static_cast<long long>(dirs)) << out;
  EXPECT_EQ(Row(out, "Number of clusters in analyzed items"), static_cast<long long>(clusters)) << out;
  EXPECT_EQ(Row(out, "Number of fragmented items"), static_cast<long long>(fragmented)) << out;
  EXPECT_EQ(Row(out, "Number of clusters in fragmented items"), static_cast<long long>(fragmentedClusters)) << out;
  EXPECT_EQ(Row(out, "Free disk space"), static_cast<long long>(raw.ClusterCount - raw.UsedClusters())) << out;
  EXPECT_EQ(Row(out, "Bytes per cluster"), static_cast<long long>(geometry.ClusterKib * 1024)) << out;

  std::vector<uint8_t> after;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &after));
  EXPECT_TRUE(before == after) << "analysis changed the image";
}

// The cluster count is bounded by size over cluster size: at most 8192 clusters for the first
// image, and 2048 for each of the other two.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, AnalyzeExfat,
                         ::testing::Values(Geometry{32, 4}, Geometry{64, 32}, Geometry{256, 128}));

// The provider's names, sizes and runs for every item, and lookups in any case through the up-case table.
TEST(ExfatReader, EveryItemAnswersAsTheImageHoldsIt) {
  SKIP_WITHOUT_FUSE();
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img");
  std::string error;
  ASSERT_TRUE(exfatcheck::BuildImage(image, 16, 4, exfattest::StandardSteps(4096), 9, &error)) << error;
  RawExfat raw;
  ASSERT_TRUE(raw.Load(image));
  // The volume is opened on a copy in memory, which the device shares, and not on the image file.
  auto bytes = std::make_shared<std::vector<uint8_t>>(raw.Bytes());
  std::vector<std::string> problems;
  auto volume =
      posix::exfat::ExfatVolume::Open(posix::MakeMemoryDevice(bytes, 0, bytes->size(), false), &problems, &error);
  ASSERT_TRUE(volume) << error;
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_FALSE(volume->IsReadOnly());
  EXPECT_EQ(volume->FileSystemName(), L"exFAT");
  EXPECT_EQ(volume->FreeClusters(), raw.ClusterCount - raw.UsedClusters());
  for (const RawItem& item : raw.Items) {
    SCOPED_TRACE(item.Path);
    // Each part of the path looked up in upper case: the volume's up-case table folds it.
    posix::NodeId node = volume->Root();
    // The added slash ends the last part like the others: "a/b" becomes "a/b/" and gives the
    // lookups "a" and "b".
    const std::string full = item.Path + "/";
    std::string piece;
    for (char c : full) {
      if (c != '/') {
        piece += c;
        continue;
      }
      std::wstring wide;
      // The first call only measures. The length is passed explicitly, so n counts no terminating
      // null and the string gets exactly the converted characters.
      const int n = MultiByteToWideChar(CP_UTF8, 0, piece.data(), int(piece.size()), nullptr, 0);
      wide.resize(size_t(n));
      MultiByteToWideChar(CP_UTF8, 0, piece.data(), int(piece.size()), wide.data(), n);
      // The node found becomes the parent of the next lookup, so a failed lookup has to end the
      // test here.
      ASSERT_EQ(volume->Lookup(node, volume->Upcase(wide), &node), 0u);
      piece.clear();
    }
    posix::NodeInfo info;
    ASSERT_EQ(volume->Info(node, &info), 0u);
    EXPECT_EQ(bool(info.Attributes & FILE_ATTRIBUTE_DIRECTORY), item.IsDirectory);
    if (!item.IsDirectory) {
      EXPECT_EQ(info.Size, item.DataLength);
    }
    std::vector<uint32_t> clusters;
    // Two runs are asked for at a time, so an item with more runs needs several calls, each
    // starting at the VCN where the last run ended.
    for (uint64_t vcn = 0;;) {
      std::vector<posix::ExtentRun> runs;
      uint64_t first = 0;
      bool more = false;
      // An error leaves the list short, and the comparison after the loop then fails for an item
      // that holds clusters.
      if (volume->Extents(node, vcn, 2, &runs, &first, &more) != 0) break;
      for (const posix::ExtentRun& run : runs) {
        // Runs count clusters from 0, while exFAT numbers its first data cluster 2. A run at Lcn
        // 10 from VCN 0 to NextVcn 3 gives clusters 12, 13 and 14.
        for (uint64_t v = vcn; v < run.NextVcn; ++v) clusters.push_back(uint32_t(run.Lcn + 2 + int64_t(v - vcn)));
        vcn = run.NextVcn;
      }
      if (!more) break;
    }
    EXPECT_EQ(clusters, item.Clusters);
  }
  // The allocation bitmap and the up-case table open by name as metafiles.
  posix::NodeId meta = 0;
  EXPECT_EQ(volume->LookupHidden(L"$Bitmap", &meta), 0u);
  EXPECT_EQ(volume->LookupHidden(L"$UpCase", &meta), 0u);
  // The second lookup overwrote meta, so the up-case table is the item whose move must be refused.
  // Subtracting 2 turns the image's cluster number back into an Lcn.
  EXPECT_EQ(volume->Move(meta, 0, raw.FreeRun(2, 1) - 2, 1), ERROR_ACCESS_DENIED);
}

}  // namespace
