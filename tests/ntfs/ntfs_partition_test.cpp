// SPDX-License-Identifier: GPL-2.0-or-later
// NTFS partitions in MBR and GPT disk images from the image maker: each mounted on its own letter
// when the image is an item, one picked with @N as an item or in VANTRELO_DRIVES, masks of long,
// non-ASCII and DOS names inside one; the counts against the test's own reading of the partition,
// and not one byte of the disk written. Then both optimized in one run: each clean and whole, and
// nothing outside them changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/posix/image_source.h"
#include "tests/exfat/exfat_test_support.h"
#include "tests/ntfs/ntfs_reading.h"

namespace {

using fatfault::Quote;

// Copies `length` bytes of `from` at `offset` into a file of their own.
bool CopyRange(const std::string& from, uint64_t offset, uint64_t length, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0 && ftruncate(out, off_t(length)) == 0;
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t done = 0; ok && done < length;) {
    const ssize_t n =
        pread(in, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), length - done)), off_t(offset + done));
    ok = n > 0;
    // Zeros stay holes: the copy of a mostly empty partition stays small.
    if (ok && std::any_of(buffer.begin(), buffer.begin() + n, [](uint8_t b) { return b != 0; }))
      ok = pwrite(out, buffer.data(), size_t(n), off_t(done)) == n;
    done += ok ? uint64_t(n) : 0;
  }
  if (in >= 0) close(in);
  if (out >= 0) ok = close(out) == 0 && ok;
  return ok;
}

// Items the engine counts among those read, chosen by their path.
struct Counts {
  long long Files = 0, Dirs = 0, Clusters = 0;
};
template <typename Chosen>
Counts CountsOf(const ntfstest::VolumeReading& r, Chosen chosen) {
  Counts c;
  for (const ntfstest::ItemReading& item : r.Items) {
    if (item.Clusters == 0 || !chosen(item.Path)) continue;
    (item.Folder ? c.Dirs : c.Files) += 1;
    c.Clusters += item.Clusters;
  }
  return c;
}

void ExpectCounts(const std::string& out, const Counts& c) {
  EXPECT_EQ(exfattest::Row(out, "Number of files analyzed"), c.Files) << out;
  EXPECT_EQ(exfattest::Row(out, "Number of directories analyzed"), c.Dirs) << out;
  EXPECT_EQ(exfattest::Row(out, "Number of clusters in analyzed items"), c.Clusters) << out;
}

class NtfsPartitions : public ::testing::TestWithParam<bool> {};

TEST_P(NtfsPartitions, EachIsFoundAndAnalysedAsItsOwnVolume) {
  if (!ntfstest::FuseAvailable()) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here";
  const bool gpt = GetParam();
  fatfault::ScratchDir dir;
  const std::string image = dir.File("disk.img");
  std::vector<ntfstest::ManifestEntry> manifest;
  std::string error;
  ASSERT_TRUE(ntfstest::BuildImage(image, std::string(gpt ? "--gpt 2" : "--mbr 2") + " --size 200M --files 40",
                                   &manifest, &error))
      << error;
  std::vector<posix::SourceVolume> volumes;
  ASSERT_TRUE(posix::OpenImageSource(image, &volumes, &error)) << error;
  ASSERT_EQ(volumes.size(), 2u);
  std::vector<ntfstest::VolumeReading> readings(2);
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // where each volume lies on the disk
  for (size_t p = 0; p < 2; ++p) {
    SCOPED_TRACE("partition " + std::to_string(p + 1));
    EXPECT_EQ(volumes[p].Description, "NTFS");
    EXPECT_EQ(volumes[p].PartitionNumber, int(p + 1));
    ASSERT_TRUE(volumes[p].Provider) << volumes[p].Error;
    const std::string copy = dir.File("part" + std::to_string(p + 1) + ".img");
    // Its clusters and the boot sector's copy after them.
    spans.emplace_back(volumes[p].Offset,
                       volumes[p].Provider->TotalClusters() * volumes[p].Provider->BytesPerCluster() + 4096 * 2);
    ASSERT_TRUE(CopyRange(image, spans[p].first, spans[p].second, copy));
    ASSERT_TRUE(ntfstest::Read(copy, ntfstest::PathsOf(manifest, uint32_t(p + 1)), &readings[p], &error)) << error;
  }
  volumes.clear();
  const uint64_t before = ntfstest::ImageDigest(image);
  auto all = [](const std::string&) { return true; };

  // The disk as an item: both partitions, each on its letter.
  const std::string both = exfattest::RunCmd("-a 1 " + Quote(image));
  EXPECT_NE(both.find("Mounted '" + image + "' partition 1 as C:"), std::string::npos) << both;
  EXPECT_NE(both.find("Mounted '" + image + "' partition 2 as D:"), std::string::npos) << both;
  // @2 as an item and through VANTRELO_DRIVES: the second partition alone.
  ExpectCounts(exfattest::RunCmd("-a 1 " + Quote(image + "@2")), CountsOf(readings[1], all));
  ExpectCounts(exfattest::RunCmd("-a 1 E:", nullptr, "VANTRELO_DRIVES=" + Quote("E=" + image + "@2")),
               CountsOf(readings[1], all));

  // Masks inside the first partition: a folder of non-ASCII name, whole, and files by their DOS names.
  const std::string folder = "Ünïcödé 日本 0";
  const Counts inFolder =
      CountsOf(readings[0], [&](const std::string& path) { return path.rfind(folder + "/", 0) == 0; });
  EXPECT_GT(inFolder.Files, 0);
  ExpectCounts(exfattest::RunCmd("-a 1 " + Quote(image + "@1:/" + folder + "/*")), inFolder);
  std::string dosFolder;
  for (const ntfstest::ManifestEntry& entry : manifest)
    if (entry.Partition == 1 && entry.ShortPath != entry.Path && entry.Size > 8192) {
      dosFolder = entry.Path.substr(0, entry.Path.rfind('/') + 1);
      if (entry.Path.find('/') == std::string::npos) dosFolder.clear();
      break;
    }
  long long dosFiles = 0;
  for (size_t i = 0; i < manifest.size(); ++i) {
    const ntfstest::ManifestEntry& entry = manifest[i];
    const std::string leaf = entry.ShortPath.substr(entry.ShortPath.rfind('/') + 1);
    if (entry.Partition == 1 && entry.ShortPath != entry.Path && leaf.rfind("FW", 0) == 0 &&
        entry.Path.substr(0, entry.Path.rfind('/') + 1) == dosFolder &&
        entry.Path.find('/', dosFolder.size()) == std::string::npos)
      for (const ntfstest::ItemReading& item : readings[0].Items) dosFiles += item.Path == entry.Path && item.Clusters;
  }
  ASSERT_GT(dosFiles, 0) << "the image should hold DOS names of files with clusters";
  const std::string byDos = exfattest::RunCmd("-a 1 " + Quote(image + "@1:/" + dosFolder + "FW*.DAT"));
  EXPECT_EQ(exfattest::Row(byDos, "Number of files analyzed"), dosFiles) << byDos;

  EXPECT_EQ(ntfstest::ImageDigest(image), before) << "an analysis wrote to the disk";

  // Both optimized in one run: each clean and whole, and what lies outside them (the partition
  // tables, the GPT's copy at the end) as it was.
  std::vector<uint8_t> disk;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &disk));
  int status = 0;
  const std::string out =
      exfattest::RunCmd("-a 4 " + Quote(image), &status, "XDG_STATE_HOME=" + Quote(dir.File("state")));
  EXPECT_EQ(status, 0) << out;
  std::vector<uint8_t> now;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &now));
  ASSERT_EQ(now.size(), disk.size());
  std::vector<bool> inside(disk.size() / 512, false);
  for (const auto& [offset, length] : spans)
    for (uint64_t sector = offset / 512; sector < (offset + length) / 512 && sector < inside.size(); ++sector)
      inside[sector] = true;
  for (size_t sector = 0; sector < inside.size(); ++sector)
    if (!inside[sector]) {
      ASSERT_TRUE(std::equal(disk.begin() + long(sector * 512), disk.begin() + long(sector * 512 + 512),
                             now.begin() + long(sector * 512)))
          << "sector " << sector << " outside the volumes changed";
    }
  for (size_t p = 0; p < 2; ++p) {
    SCOPED_TRACE("partition " + std::to_string(p + 1));
    const std::string copy = dir.File("after" + std::to_string(p + 1) + ".img");
    ASSERT_TRUE(CopyRange(image, spans[p].first, spans[p].second, copy));
    const fatfault::CommandResult check = fatfault::RunCommand("ntfsresize -i -f -P " + Quote(copy));
    EXPECT_EQ(check.Status, 0) << check.Output;
    EXPECT_TRUE(ntfstest::ContentsMatch(copy, manifest, uint32_t(p + 1), dir.File("mnt"), &error)) << error;
    ntfstest::VolumeReading after;
    ASSERT_TRUE(ntfstest::Read(copy, ntfstest::PathsOf(manifest, uint32_t(p + 1)), &after, &error)) << error;
    size_t fragmented = 0;
    for (const ntfstest::ItemReading& item : after.Items) fragmented += item.Fragments > 1;
    EXPECT_EQ(fragmented, 0u) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, NtfsPartitions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Gpt" : "Mbr"; });

}  // namespace
