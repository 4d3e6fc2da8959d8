// SPDX-License-Identifier: GPL-2.0-or-later
// The analysis of fragmented NTFS images from the image maker, cluster sizes 512 B to 64 KiB: every
// row of the end report against the test's own reading with libntfs-3g, the MFT line and the
// excluded zones from the volume itself, and not one byte written.
#include <gtest/gtest.h>

#include <set>

#include "tests/exfat/exfat_test_support.h"
#include "tests/ntfs/ntfs_reading.h"

namespace {

using fatfault::Quote;

struct Shape {
  uint32_t Cluster;
  const char* Size;
};

// Named in the test list, not dumped as bytes.
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.Cluster << " B clusters, " << shape.Size; }

// The report's figures as the reading gives them: the engine's own rules (metafiles left out of the
// rows, the MFT, its zone and the mirror's span of the MFT's length counted as used, gaps below 16
// clusters small) applied to what the library read.
struct Expected {
  long long Files = 0, Dirs = 0, Clusters = 0, Fragmented = 0, FragmentedClusters = 0;
  long long Free = 0, Gaps = 0, SmallGaps = 0, SmallGapClusters = 0, BiggestGap = 0;
  uint64_t BiggestFile = 0, BiggestDir = 0;
};

Expected ExpectedOf(const ntfstest::VolumeReading& r) {
  Expected e;
  for (const ntfstest::ItemReading& item : r.Items) {
    if (item.Clusters == 0) continue;  // resident: no item for the engine
    (item.Folder ? e.Dirs : e.Files) += 1;
    e.Clusters += item.Clusters;
    (item.Folder ? e.BiggestDir : e.BiggestFile) =
        std::max(item.Folder ? e.BiggestDir : e.BiggestFile, uint64_t(item.Clusters));
    if (item.Fragments > 1) {
      ++e.Fragmented;
      e.FragmentedClusters += item.Clusters;
    }
  }
  long long gap = 0;
  auto close = [&] {
    if (gap == 0) return;
    ++e.Gaps;
    e.Free += gap;
    e.BiggestGap = std::max(e.BiggestGap, gap);
    if (gap < 16) {
      ++e.SmallGaps;
      e.SmallGapClusters += gap;
    }
    gap = 0;
  };
  for (uint64_t c = 0; c < r.TotalClusters; ++c) {
    if (((r.Bitmap[c / 8] >> (c % 8)) & 1) || r.InZones(int64_t(c)))
      close();
    else
      ++gap;
  }
  close();
  return e;
}

// The reading's item of a report path ("C:\Many names\x.txt").
const ntfstest::ItemReading* ItemOfReportPath(const ntfstest::VolumeReading& r, std::string path) {
  if (path.rfind("C:\\", 0) != 0) return nullptr;
  path = path.substr(3);
  for (char& c : path) c = c == '\\' ? '/' : c;
  for (const ntfstest::ItemReading& item : r.Items)
    if (item.Path == path) return &item;
  return nullptr;
}

std::string RowText(const std::string& out, const std::string& name) {
  const size_t at = out.rfind("- " + name + ": ");
  if (at == std::string::npos) return std::string();
  const size_t from = at + name.size() + 4;
  return out.substr(from, out.find('\n', from) - from);
}

class NtfsReport : public ::testing::TestWithParam<Shape> {};

TEST_P(NtfsReport, EveryRowIsTheVolumesAndNothingIsWritten) {
  if (!ntfstest::FuseAvailable()) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here";
  const Shape shape = GetParam();
  fatfault::ScratchDir dir;
  const std::string image = dir.File("n.img");
  std::vector<ntfstest::ManifestEntry> manifest;
  std::string error;
  ASSERT_TRUE(ntfstest::BuildImage(image,
                                   "--size " + std::string(shape.Size) + " --cluster " + std::to_string(shape.Cluster) +
                                       " --files 120 --seed " + std::to_string(shape.Cluster),
                                   &manifest, &error))
      << error;
  ntfstest::VolumeReading r;
  ASSERT_TRUE(ntfstest::Read(image, ntfstest::PathsOf(manifest), &r, &error)) << error;
  ASSERT_EQ(r.ClusterBytes, shape.Cluster);
  const Expected e = ExpectedOf(r);
  EXPECT_GE(e.Fragmented, 3) << "the image should hold fragmented files";
  const uint64_t before = ntfstest::ImageDigest(image);

  const std::string log = dir.File("analysis.log");
  const std::string out = exfattest::RunCmd("-a 1 -d 4 -l " + Quote(log) + " " + Quote(image));
  using exfattest::Row;
  EXPECT_EQ(Row(out, "Total disk space"), static_cast<long long>(r.TotalClusters * r.ClusterBytes)) << out;
  EXPECT_EQ(RowText(out, "Total disk space"), std::to_string(r.TotalClusters * r.ClusterBytes) + " bytes, " +
                                                  std::to_string(r.TotalClusters) + " clusters");
  EXPECT_EQ(Row(out, "Bytes per cluster"), static_cast<long long>(r.ClusterBytes));
  EXPECT_EQ(Row(out, "Number of files analyzed"), e.Files);
  EXPECT_EQ(Row(out, "Number of directories analyzed"), e.Dirs);
  EXPECT_EQ(Row(out, "Number of clusters in analyzed items"), e.Clusters);
  EXPECT_EQ(Row(out, "Number of fragmented items"), e.Fragmented);
  EXPECT_EQ(Row(out, "Number of clusters in fragmented items"), e.FragmentedClusters);
  EXPECT_EQ(Row(out, "Free disk space"), e.Free);
  EXPECT_EQ(Row(out, "Number of gaps"), e.Gaps);
  EXPECT_EQ(Row(out, "Number of small gaps"), e.SmallGaps);
  EXPECT_EQ(Row(out, "Number of clusters in small gaps"), e.SmallGapClusters);
  EXPECT_EQ(Row(out, "Number of big gaps"), e.Gaps - e.SmallGaps);
  EXPECT_EQ(Row(out, "Number of clusters in big gaps"), e.Free - e.SmallGapClusters);
  EXPECT_EQ(Row(out, "Biggest gap"), e.BiggestGap);
  char average[64];
  std::snprintf(average, sizeof average, "%.2f clusters", double(e.Free) / double(e.Gaps));
  EXPECT_EQ(RowText(out, "Average gap size"), average);
  // The biggest items by name: one of those with the most clusters.
  const ntfstest::ItemReading* biggestFile = ItemOfReportPath(r, RowText(out, "Biggest file"));
  ASSERT_TRUE(biggestFile) << RowText(out, "Biggest file");
  EXPECT_EQ(biggestFile->Clusters, e.BiggestFile);
  if (e.BiggestDir != 0) {
    const ntfstest::ItemReading* biggestDir = ItemOfReportPath(r, RowText(out, "Biggest directory"));
    ASSERT_TRUE(biggestDir) << RowText(out, "Biggest directory");
    EXPECT_EQ(biggestDir->Clusters, e.BiggestDir);
  }

  // The MFT line and the excluded zones, as the volume holds them.
  std::vector<uint8_t> logBytes;
  ASSERT_TRUE(fatfault::ReadFileBytes(log, &logBytes));
  const std::string logText(logBytes.begin(), logBytes.end());
  const std::string mftLine =
      "MftStartLcn=" + std::to_string(r.MftStart) + ", MftZoneStart=" + std::to_string(r.ZoneStart) +
      ", MftZoneEnd=" + std::to_string(r.ZoneEnd) + ", Mft2StartLcn=" + std::to_string(r.MirrorStart) +
      ", MftValidDataLength=" + std::to_string(uint64_t(r.MftValidLength) / r.ClusterBytes);
  EXPECT_NE(logText.find(mftLine), std::string::npos) << mftLine;
  for (unsigned i = 0; i < 3; ++i) {
    const std::string zone = "Excludes[" + std::to_string(i) + "].Start=" + std::to_string(r.Zones()[i].first) +
                             ", Excludes[" + std::to_string(i) + "].End=" + std::to_string(r.Zones()[i].second);
    EXPECT_NE(logText.find(zone), std::string::npos) << zone;
  }
  // The metafiles were analysed (and left out of the rows above).
  EXPECT_NE(logText.find("Getting cluster bitmap: C:\\$Mft\n"), std::string::npos);
  EXPECT_NE(logText.find("Extent: Lcn=" + std::to_string(r.MftStart) + ", Vcn=0,"), std::string::npos);
  EXPECT_EQ(ntfstest::ImageDigest(image), before) << "analysis changed the image";
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsReport,
                         ::testing::Values(Shape{512, "128M"}, Shape{1024, "256M"}, Shape{4096, "1G"},
                                           Shape{16384, "512M"}, Shape{65536, "2G"}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return std::to_string(info.param.Cluster) + "Bytes" + info.param.Size;
                         });

}  // namespace
