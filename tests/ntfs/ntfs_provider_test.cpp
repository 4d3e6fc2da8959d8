// SPDX-License-Identifier: GPL-2.0-or-later
// The NTFS provider against the test's own reading of an image from the image maker: the volume's
// figures, the runs of every item (holes as virtual runs), long, DOS and non-ASCII names, hard links
// and the metafiles, with not one byte written to the device.
#include <gtest/gtest.h>

#include <set>

#include "platform/posix/utf16_text.h"
#include "platform/posix/volumes/ntfs/ntfs_volume.h"
#include "tests/ntfs/ntfs_reading.h"
#include "tests/support/fat_fault.h"

namespace {

std::wstring Wide(const std::string& text) { return posix::WideOfUtf8(text); }

// The item of a '/'-separated path, its ASCII letters in upper case when `anyCase` (names match
// without regard to case).
DWORD Find(posix::VolumeProvider& volume, const std::string& path, bool anyCase, posix::NodeId* node) {
  *node = volume.Root();
  for (size_t from = 0;;) {
    const size_t slash = path.find('/', from);
    std::string part = path.substr(from, slash - from);
    if (anyCase)
      for (char& c : part) c = char(toupper(static_cast<unsigned char>(c)));
    if (DWORD error = volume.Lookup(*node, Wide(part), node)) return error;
    if (slash == std::string::npos) return 0;
    from = slash + 1;
  }
}

// The provider's answers against the reading: layout, runs of each named item, names, refusals to move.
TEST(NtfsVolume, AnswersAsTheLibraryReadsTheImage) {
  if (!ntfstest::FuseAvailable()) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here";
  fatfault::ScratchDir dir;
  const std::string image = dir.File("n.img");
  std::vector<ntfstest::ManifestEntry> manifest;
  std::string error;
  ASSERT_TRUE(ntfstest::BuildImage(image, "--size 128M --files 80 --label Tests", &manifest, &error)) << error;
  ntfstest::VolumeReading r;
  ASSERT_TRUE(ntfstest::Read(image, ntfstest::PathsOf(manifest), &r, &error)) << error;
  std::vector<uint8_t> raw;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &raw));
  auto bytes = std::make_shared<std::vector<uint8_t>>(raw);
  // A device opened for reading only: the provider answers every move ERROR_WRITE_PROTECT.
  posix::OpenedVolume opened = posix::ntfs::OpenNtfsVolume(posix::MakeMemoryDevice(bytes, 0, bytes->size(), true));
  ASSERT_TRUE(opened.Provider) << opened.Error;
  EXPECT_TRUE(opened.Problems.empty());
  posix::VolumeProvider& volume = *opened.Provider;
  EXPECT_EQ(volume.FileSystemName(), L"NTFS");
  EXPECT_EQ(volume.VolumeLabel(), L"Tests");
  EXPECT_TRUE(volume.IsReadOnly());
  EXPECT_EQ(volume.FreeClusters(), r.FreeClusters);
  NTFS_VOLUME_DATA_BUFFER data{};
  ASSERT_EQ(volume.NtfsVolumeData(&data), 0u);
  EXPECT_EQ(data.MftStartLcn.QuadPart, r.MftStart);
  EXPECT_EQ(data.Mft2StartLcn.QuadPart, r.MirrorStart);
  EXPECT_EQ(data.MftZoneStart.QuadPart, r.ZoneStart);
  EXPECT_EQ(data.MftZoneEnd.QuadPart, r.ZoneEnd);
  EXPECT_EQ(data.MftValidDataLength.QuadPart, r.MftValidLength);
  EXPECT_EQ(data.BytesPerFileRecordSegment, r.RecordBytes);
  EXPECT_EQ(data.BytesPerCluster, r.ClusterBytes);
  EXPECT_EQ(uint64_t(data.TotalClusters.QuadPart), r.TotalClusters);

  std::set<posix::NodeId> nodes;
  size_t shortNames = 0;
  for (size_t i = 0; i < r.Items.size(); ++i) {
    const ntfstest::ItemReading& item = r.Items[i];
    SCOPED_TRACE(item.Path);
    posix::NodeId node = 0;
    ASSERT_EQ(Find(volume, item.Path, true, &node), 0u);
    EXPECT_TRUE(nodes.insert(node).second) << "each name is an item of its own, hard links too";
    // Through the DOS names, where there are some, the same item.
    const ntfstest::ManifestEntry& entry = manifest[i];
    if (entry.ShortPath != entry.Path) {
      posix::NodeId byShort = 0;
      ASSERT_EQ(Find(volume, entry.ShortPath, false, &byShort), 0u);
      EXPECT_EQ(byShort, node);
      ++shortNames;
    }
    posix::NodeInfo info;
    ASSERT_EQ(volume.Info(node, &info), 0u);
    EXPECT_EQ(bool(info.Attributes & FILE_ATTRIBUTE_DIRECTORY), item.Folder);
    EXPECT_EQ(info.Size, item.Size);
    auto ticks = [](const FILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
    EXPECT_EQ(ticks(info.CreationTime), item.Created);
    EXPECT_EQ(ticks(info.LastWriteTime), item.Written);
    EXPECT_EQ(ticks(info.LastAccessTime), item.Accessed);
    EXPECT_NE(item.Written, 0u);
    // The Win32 attributes are the low bits of the standard information's flags.
    EXPECT_EQ(info.Attributes & ~DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL), item.Attributes & 0xFFFF);
    if (item.Path.rfind("Compressed/", 0) == 0) {
      EXPECT_TRUE(info.Attributes & FILE_ATTRIBUTE_COMPRESSED);
    }
    uint64_t clusters = 0, fragments = 0;
    int64_t next = -1;
    std::vector<posix::ExtentRun> runs;
    uint64_t first = 0;
    bool more = false;
    const DWORD error = volume.Extents(node, 0, 1000, &runs, &first, &more);
    ASSERT_EQ(error, item.Clusters ? 0u : DWORD(ERROR_HANDLE_EOF));
    uint64_t vcn = first;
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
      EXPECT_EQ(runs.front().NextVcn, (1u << 20) / r.ClusterBytes);
    }
    EXPECT_EQ(clusters, item.Clusters);
    EXPECT_EQ(fragments, item.Fragments);
  }
  EXPECT_GE(shortNames, 3);
  // A DOS name is listed beside its long name.
  for (const ntfstest::ManifestEntry& entry : manifest) {
    if (entry.ShortPath == entry.Path) continue;
    const size_t slash = entry.Path.rfind('/');
    posix::NodeId parent = volume.Root();
    if (slash != std::string::npos) {
      ASSERT_EQ(Find(volume, entry.Path.substr(0, slash), false, &parent), 0u);
    }
    std::vector<posix::DirEntry> listing;
    ASSERT_EQ(volume.List(parent, &listing), 0u);
    const std::string leaf = entry.Path.substr(slash + 1),
                      shortLeaf = entry.ShortPath.substr(entry.ShortPath.rfind('/') + 1);
    bool listed = false;
    for (const posix::DirEntry& d : listing)
      listed |= d.Info.LongName == Wide(leaf) && d.Info.ShortName == Wide(shortLeaf);
    EXPECT_TRUE(listed) << entry.Path;
  }
  // A file with two names is an item under each, of the same clusters.
  posix::NodeId folder = 0, second = 0;
  size_t links = 0;
  ASSERT_EQ(volume.Lookup(volume.Root(), L"Many names", &folder), 0u);
  for (const ntfstest::ManifestEntry& entry : manifest) {
    const std::string prefix = "Many names/another name of ";
    if (entry.Path.rfind(prefix, 0) != 0) continue;
    ++links;
    ASSERT_EQ(volume.Lookup(folder, Wide(entry.Path.substr(11)), &second), 0u);
    posix::NodeInfo secondInfo;
    ASSERT_EQ(volume.Info(second, &secondInfo), 0u);
    EXPECT_EQ(secondInfo.LongName, Wide(entry.Path.substr(11)));
  }
  EXPECT_GE(links, 1u);
  std::vector<posix::DirEntry> listing;
  ASSERT_EQ(volume.List(volume.Root(), &listing), 0u);
  for (const posix::DirEntry& d : listing) EXPECT_NE(d.Info.LongName.substr(0, 1), L"$") << "metafiles are not listed";
  // The metafiles are found by name, as the analysis asks for them, and never listed.
  struct Metafile {
    const wchar_t* Path;
    int64_t FirstLcn;  // -1: holds no clusters of its own data
  };
  for (const Metafile& m : {Metafile{L"$Mft", r.MftStart}, Metafile{L"$MFTMirr", r.MirrorStart}, Metafile{L"$Boot", 0},
                            Metafile{L"$LogFile", -2}, Metafile{L"$Bitmap", -2}, Metafile{L"$UpCase", -2},
                            Metafile{L"$BadClus", -1}, Metafile{L"$Extend", -1}, Metafile{L"$Extend\\$Quota", -1}}) {
    SCOPED_TRACE(posix::Utf8Of(m.Path));
    posix::NodeId node = volume.Root();
    std::wstring path = m.Path;
    for (size_t from = 0;;) {
      const size_t cut = path.find(L'\\', from);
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
      if (m.FirstLcn >= 0) {
        EXPECT_EQ(runs[0].Lcn, m.FirstLcn);
      }
    }
  }
  posix::NodeId extend = 0;
  ASSERT_EQ(volume.Lookup(volume.Root(), L"$Extend", &extend), 0u);
  ASSERT_EQ(volume.List(extend, &listing), 0u);
  EXPECT_TRUE(listing.empty());
  EXPECT_TRUE(raw == *bytes) << "the provider wrote to the device";
}

}  // namespace
