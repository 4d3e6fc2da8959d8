// SPDX-License-Identifier: GPL-2.0-or-later
// NTFS images made by mkntfs and filled through the ntfs-3g FUSE driver: the report against the test's
// own reading with libntfs-3g, the provider's answers, refusals, and not one byte written.
#include <gtest/gtest.h>

#include "platform/posix/utf16_text.h"
#include "platform/posix/volumes/ntfs/ntfs_volume.h"
#include "tests/exfat/exfat_test_support.h"
#include "tests/ntfs/ntfs_reading.h"

namespace {

using fatfault::Quote;

// GTEST_SKIP returns from the function it is expanded in, so this has to stand in the test body
// itself; inside a helper it would leave only the helper. The do-while makes it a single statement
// that takes a semicolon.
#define SKIP_WITHOUT_NTFS_FUSE()                                                         \
  do {                                                                                   \
    if (!ntfstest::FuseAvailable()) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here"; \
  } while (0)

struct Built {
  std::string Image;
  std::vector<std::string> Paths;
  ntfstest::VolumeReading Reading;
};

// ASSERT_TRUE needs a function that returns void, hence the result through a pointer. The image
// must be built first: the paths it reports are the ones the reading then looks up.
void Build(fatfault::ScratchDir& dir, Built* built) {
  built->Image = dir.File("n.img");
  std::string error;
  ASSERT_TRUE(ntfstest::BuildImage(built->Image, dir.File("mnt"), 48, &built->Paths, &error)) << error;
  ASSERT_TRUE(ntfstest::Read(built->Image, built->Paths, &built->Reading, &error)) << error;
}

std::wstring Wide(const std::string& text) { return posix::WideOfUtf8(text); }

TEST(NtfsAnalyze, ReportMatchesTheImageAndNothingIsWritten) {
  SKIP_WITHOUT_NTFS_FUSE();
  fatfault::ScratchDir dir;
  Built built;
  Build(dir, &built);
  std::vector<uint8_t> before, after;
  // Taken before the first run and never refreshed, so both later comparisons are against the
  // image as it was built.
  ASSERT_TRUE(fatfault::ReadFileBytes(built.Image, &before));

  const std::string log = dir.File("analysis.log");
  const std::string out = exfattest::RunCmd("-a 1 -d 4 -l " + Quote(log) + " " + Quote(built.Image));
  // Every item below the root, as the test wrote them; the engine counts those that hold clusters.
  const ntfstest::VolumeReading& r = built.Reading;
  long long files = 0, dirs = 0, clusters = 0, fragmented = 0, fragmentedClusters = 0;
  for (const ntfstest::ItemReading& item : r.Items) {
    // Items without clusters, such as empty files, are left out of every sum, because the report's
    // rows do not count them either.
    if (item.Clusters == 0) continue;
    (item.Folder ? dirs : files) += 1;
    clusters += item.Clusters;
    // One fragment means the item is contiguous. From two on, all its clusters count as clusters
    // in fragmented items, not just those of the extra pieces.
    if (item.Fragments > 1) {
      ++fragmented;
      fragmentedClusters += item.Clusters;
    }
  }
  EXPECT_GE(fragmented, 3) << "the image should hold fragmented files";
  EXPECT_EQ(exfattest::Row(out, "Number of files analyzed"), files) << out;
  EXPECT_EQ(exfattest::Row(out, "Number of directories analyzed"), dirs) << out;
  EXPECT_EQ(exfattest::Row(out, "Number of clusters in analyzed items"), clusters) << out;
  EXPECT_EQ(exfattest::Row(out, "Number of fragmented items"), fragmented) << out;
  EXPECT_EQ(exfattest::Row(out, "Number of clusters in fragmented items"), fragmentedClusters) << out;
  EXPECT_EQ(exfattest::Row(out, "Bytes per cluster"), static_cast<long long>(r.ClusterBytes)) << out;
  EXPECT_EQ(exfattest::Row(out, "Total disk space"), static_cast<long long>(r.TotalClusters * r.ClusterBytes)) << out;
  // Free space as the report counts it: outside the MFT, its zone and the mirror's span of the MFT's length.
  const uint64_t mftClusters = uint64_t(r.MftValidLength) / r.ClusterBytes;
  // Each pair is a start and an end that is not part of the zone. The mirror's zone takes the
  // length of the whole MFT, not that of the mirror's own data. The order matters, since the log
  // check below uses the index as the number in "Excludes[i]".
  const uint64_t zones[3][2] = {{uint64_t(r.MftStart), uint64_t(r.MftStart) + mftClusters},
                                {uint64_t(r.ZoneStart), uint64_t(r.ZoneEnd)},
                                {uint64_t(r.MirrorStart), uint64_t(r.MirrorStart) + mftClusters}};
  long long freeOutside = 0;
  for (uint64_t c = 0; c < r.TotalClusters; ++c) {
    bool excluded = false;
    // The flags are combined, so a cluster that lies in two overlapping zones is still left out
    // just once.
    for (const auto& zone : zones) excluded |= c >= zone[0] && c < zone[1];
    // The bitmap holds the lowest cluster in the lowest bit, and a set bit means in use: cluster
    // 10 is bit 2 of byte 1.
    freeOutside += !excluded && !((r.Bitmap[c / 8] >> (c % 8)) & 1);
  }
  EXPECT_EQ(exfattest::Row(out, "Free disk space"), freeOutside) << out;
  EXPECT_EQ(exfattest::Row(out, "Bytes per cluster"), static_cast<long long>(r.ClusterBytes)) << out;
  EXPECT_EQ(exfattest::Row(out, "Total disk space"), static_cast<long long>(r.TotalClusters * r.ClusterBytes)) << out;
  // The MFT line and the excluded zones, as the volume holds them.
  std::vector<uint8_t> logBytes;
  ASSERT_TRUE(fatfault::ReadFileBytes(log, &logBytes));
  const std::string logText(logBytes.begin(), logBytes.end());
  // The log gives the valid length of the MFT in clusters, while the reading holds it in bytes, so
  // the divided value is used.
  const std::string mftLine =
      "MftStartLcn=" + std::to_string(r.MftStart) + ", MftZoneStart=" + std::to_string(r.ZoneStart) +
      ", MftZoneEnd=" + std::to_string(r.ZoneEnd) + ", Mft2StartLcn=" + std::to_string(r.MirrorStart) +
      ", MftValidDataLength=" + std::to_string(mftClusters);
  EXPECT_NE(logText.find(mftLine), std::string::npos) << mftLine << "\n" << logText.substr(0, 2000);
  for (unsigned i = 0; i < 3; ++i) {
    const std::string zone = "Excludes[" + std::to_string(i) + "].Start=" + std::to_string(zones[i][0]) +
                             ", Excludes[" + std::to_string(i) + "].End=" + std::to_string(zones[i][1]);
    EXPECT_NE(logText.find(zone), std::string::npos) << zone;
  }
  // The metafiles were analysed (and left out of the rows above).
  EXPECT_NE(logText.find("Getting cluster bitmap: C:\\$Mft\n"), std::string::npos);
  // The first extent of the MFT's data begins at Vcn 0 and must lie at the start cluster the
  // volume states.
  EXPECT_NE(logText.find("Extent: Lcn=" + std::to_string(r.MftStart) + ", Vcn=0,"), std::string::npos);
  ASSERT_TRUE(fatfault::ReadFileBytes(built.Image, &after));
  EXPECT_TRUE(before == after) << "analysis changed the image";

  int status = 0;
  // A run that would move files goes over the same image. Its output is kept only to explain a
  // failure.
  const std::string optimized = exfattest::RunCmd("-a 4 " + Quote(built.Image), &status);
  ASSERT_TRUE(fatfault::ReadFileBytes(built.Image, &after));
  EXPECT_TRUE(before == after) << "a run that moves changed a read-only NTFS image\n" << optimized;
}

// The provider's answers against the reading: layout, runs of each named item, names, refusals to move.
TEST(NtfsVolume, AnswersAsTheLibraryReadsTheImage) {
  SKIP_WITHOUT_NTFS_FUSE();
  fatfault::ScratchDir dir;
  Built built;
  Build(dir, &built);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(fatfault::ReadFileBytes(built.Image, &raw));
  // The device works on this copy, while raw stays apart as the reference for the last check of
  // the test.
  auto bytes = std::make_shared<std::vector<uint8_t>>(raw);
  posix::OpenedVolume opened = posix::ntfs::OpenNtfsVolume(posix::MakeMemoryDevice(bytes, 0, bytes->size(), false));
  ASSERT_TRUE(opened.Provider) << opened.Error;
  EXPECT_TRUE(opened.Problems.empty());
  posix::VolumeProvider& volume = *opened.Provider;
  const ntfstest::VolumeReading& r = built.Reading;
  EXPECT_EQ(volume.FileSystemName(), L"NTFS");
  EXPECT_EQ(volume.VolumeLabel(), L"Tests");
  EXPECT_TRUE(volume.IsReadOnly());
  EXPECT_EQ(volume.FreeClusters(), r.FreeClusters);
  NTFS_VOLUME_DATA_BUFFER data{};
  // The provider's calls return a Windows error code, 0 for success, so the checks compare with 0
  // instead of testing for true.
  ASSERT_EQ(volume.NtfsVolumeData(&data), 0u);
  EXPECT_EQ(data.MftStartLcn.QuadPart, r.MftStart);
  EXPECT_EQ(data.Mft2StartLcn.QuadPart, r.MirrorStart);
  EXPECT_EQ(data.MftZoneStart.QuadPart, r.ZoneStart);
  EXPECT_EQ(data.MftZoneEnd.QuadPart, r.ZoneEnd);
  EXPECT_EQ(data.MftValidDataLength.QuadPart, r.MftValidLength);
  EXPECT_EQ(data.BytesPerFileRecordSegment, r.RecordBytes);
  EXPECT_EQ(data.BytesPerCluster, r.ClusterBytes);
  EXPECT_EQ(uint64_t(data.TotalClusters.QuadPart), r.TotalClusters);

  for (const ntfstest::ItemReading& item : r.Items) {
    SCOPED_TRACE(item.Path);
    // The path is followed one part at a time, each lookup starting in the folder that the one
    // before it found. "a/x.bin" takes two lookups: "A" in the root, then "X.BIN" in that folder.
    posix::NodeId node = volume.Root();
    size_t from = 0;
    for (;;) {
      const size_t slash = item.Path.find('/', from);
      std::string part = item.Path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      for (char& c : part) c = char(toupper(static_cast<unsigned char>(c)));  // any case matches
      ASSERT_EQ(volume.Lookup(node, Wide(part), &node), 0u) << part;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    posix::NodeInfo info;
    ASSERT_EQ(volume.Info(node, &info), 0u);
    EXPECT_EQ(bool(info.Attributes & FILE_ATTRIBUTE_DIRECTORY), item.Folder);
    EXPECT_EQ(info.Size, item.Size);
    EXPECT_NE(info.LastWriteTime.dwHighDateTime, 0u);
    uint64_t clusters = 0, fragments = 0;
    // No real cluster has number -1, so the first run with clusters always counts as a fragment.
    int64_t next = -1;
    std::vector<posix::ExtentRun> runs;
    uint64_t first = 0;
    bool more = false;
    const DWORD error = volume.Extents(node, 0, 1000, &runs, &first, &more);
    // An item without clusters of its own is answered with end of file, and the sums below then
    // have to stay at 0.
    ASSERT_EQ(error, item.Clusters ? 0u : DWORD(ERROR_HANDLE_EOF));
    uint64_t vcn = first;
    // A run states only where it ends, so its length is NextVcn less the end of the run before.
    // Holes move vcn on but add no clusters and leave next alone. Runs ending at 4, 6 and 9 with
    // Lcn 100, -1 and 104 make 4 + 3 = 7 clusters in one fragment, because 104 follows on from 100
    // to 103.
    for (const posix::ExtentRun& run : runs) {
      if (run.Lcn >= 0) {
        clusters += run.NextVcn - vcn;
        fragments += run.Lcn != next;
        next = run.Lcn + int64_t(run.NextVcn - vcn);
      }
      vcn = run.NextVcn;
    }
    if (item.Path == "sparse.bin") {
      ASSERT_FALSE(runs.empty());
      EXPECT_EQ(runs.front().Lcn, -1) << "the hole is a virtual run";
      // The hole covers the first 1 MiB of the file: with 4096-byte clusters it ends at Vcn 256.
      EXPECT_EQ(runs.front().NextVcn, (1u << 20) / r.ClusterBytes);
    }
    EXPECT_EQ(clusters, item.Clusters);
    EXPECT_EQ(fragments, item.Fragments);
    // The refusal must come for every item, including those that have no clusters to move.
    EXPECT_EQ(volume.Move(node, 0, 0, 1), DWORD(ERROR_WRITE_PROTECT));
  }
  // The DOS name the test gave, listed beside the long name and looked up by itself.
  posix::NodeId byShort = 0, byLong = 0;
  // Both names must lead to the same node, and the short one is asked for in lower case although
  // it is listed in capitals.
  ASSERT_EQ(volume.Lookup(volume.Root(), L"longdo~1.tex", &byShort), 0u);
  ASSERT_EQ(volume.Lookup(volume.Root(), L"Long document name.text", &byLong), 0u);
  EXPECT_EQ(byShort, byLong);
  std::vector<posix::DirEntry> listing;
  ASSERT_EQ(volume.List(volume.Root(), &listing), 0u);
  bool listed = false;
  for (const posix::DirEntry& entry : listing) {
    EXPECT_NE(entry.Info.LongName.substr(0, 1), L"$") << "metafiles are not listed";
    // The short name is compared only on the entry of this very file, so the same text on another
    // entry would not pass.
    if (entry.Node == byLong) listed = entry.Info.ShortName == L"LONGDO~1.TEX";
  }
  EXPECT_TRUE(listed);
  // A file with two names is an item under each, of the same clusters.
  posix::NodeId folder = 0, first = 0, second = 0;
  ASSERT_EQ(volume.Lookup(volume.Root(), L"Many names", &folder), 0u);
  ASSERT_EQ(volume.Lookup(volume.Root(), L"grown 1.bin", &first), 0u);
  ASSERT_EQ(volume.Lookup(folder, L"another name of grown 1.bin", &second), 0u);
  // Unlike a DOS name, a second hard link has a node of its own, and that node reports the name it
  // was reached by.
  EXPECT_NE(first, second);
  posix::NodeInfo secondInfo;
  ASSERT_EQ(volume.Info(second, &secondInfo), 0u);
  EXPECT_EQ(secondInfo.LongName, L"another name of grown 1.bin");
  // The metafiles are found by name, as the analysis asks for them, and never listed.
  struct Metafile {
    const wchar_t* Path;
    int64_t FirstLcn;  // -1: holds no clusters of its own data
  };
  // A value of -2 asks only that the file holds clusters, wherever they lie. The boot file must
  // start at cluster 0, because the boot sector is the first of the volume.
  for (const Metafile& m : {Metafile{L"$Mft", r.MftStart}, Metafile{L"$MFTMirr", r.MirrorStart}, Metafile{L"$Boot", 0},
                            Metafile{L"$LogFile", -2}, Metafile{L"$Bitmap", -2}, Metafile{L"$UpCase", -2},
                            Metafile{L"$BadClus", -1}, Metafile{L"$Extend", -1}, Metafile{L"$Extend\\$Quota", -1}}) {
    SCOPED_TRACE(posix::Utf8Of(m.Path));
    posix::NodeId node = volume.Root();
    std::wstring path = m.Path;
    for (size_t from = 0;;) {
      const size_t cut = path.find(L'\\', from);
      // For the last part, cut is npos and the length becomes huge, which substr trims to the end
      // of the string. "$Extend\$Quota" is cut at 7 and goes on from 8.
      ASSERT_EQ(volume.Lookup(node, path.substr(from, cut - from), &node), 0u);
      if (cut == std::wstring::npos) break;
      from = cut + 1;
    }
    posix::NodeInfo info;
    ASSERT_EQ(volume.Info(node, &info), 0u);
    EXPECT_TRUE(info.Attributes & FILE_ATTRIBUTE_SYSTEM);
    std::vector<posix::ExtentRun> runs;
    uint64_t firstVcn = 0;
    bool more = false;
    const DWORD error = volume.Extents(node, 0, 1000, &runs, &firstVcn, &more);
    if (m.FirstLcn == -1) {
      EXPECT_EQ(error, DWORD(ERROR_HANDLE_EOF));
    } else {
      ASSERT_EQ(error, 0u);
      ASSERT_FALSE(runs.empty());
      // Negative values skip this comparison; for them the runs found above are enough.
      if (m.FirstLcn >= 0) {
        EXPECT_EQ(runs[0].Lcn, m.FirstLcn);
      }
    }
  }
  posix::NodeId extend = 0;
  ASSERT_EQ(volume.Lookup(volume.Root(), L"$Extend", &extend), 0u);
  // Lookup found "$Quota" in this folder above, yet listing it gives nothing. The vector still
  // holds the entries of the root, so List must replace its contents, not add to them.
  ASSERT_EQ(volume.List(extend, &listing), 0u);
  EXPECT_TRUE(listing.empty());
  EXPECT_TRUE(raw == *bytes) << "the provider wrote to the device";
}

}  // namespace
