// SPDX-License-Identifier: GPL-2.0-or-later
// Reading FAT12/16/32 volumes made by the image maker and by mkfs.fat + mtools, checked against the
// image maker's manifest, mdir, mshowfat and the test's own FAT reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/image_source.h"
#include "platform/posix/utf16_text.h"
#include "platform/posix/volumes/fat/fat_volume.h"
#include "tests/fat/fat_test_support.h"

namespace {

using fattest::Quote;
using fattest::RawFat;
using fattest::RunTool;

// Opens FAT images through the volume provider and compares what it reports with readings that do
// not go through it. A command-line tool makes an image, OpenSingle mounts it, Walk gathers the
// tree into a map keyed by path, and ExtentClusters turns an item's extents back into cluster
// numbers that can be held against a FAT chain. The tests that compare whole images take a
// checksum before mounting and again after the provider's scope has ended, so a late write on
// closing would show as well. The time test patches a directory entry by hand and changes the
// process's TZ, which it puts back at its end.
struct Walked {
  posix::NodeId Node = 0;
  posix::NodeInfo Info;
};

// Every item below the root by its '/'-separated long path, and each folder's children in order.
void Walk(posix::VolumeProvider& volume, posix::NodeId dir, const std::string& prefix,
          std::map<std::string, Walked>* out, std::map<std::string, std::vector<posix::DirEntry>>* listings) {
  // Local to this call, so the recursion below cannot overwrite the list that the loop is still
  // going through.
  std::vector<posix::DirEntry> entries;
  // A fatal assertion leaves this call alone: the failure is recorded, but the caller goes on with
  // the next sibling folder.
  ASSERT_EQ(volume.List(dir, &entries), 0u) << prefix;
  // The root is filed under the empty string, the same key that its empty prefix gives.
  if (listings) (*listings)[prefix] = entries;
  for (const posix::DirEntry& entry : entries) {
    // An empty prefix adds no slash, so items in the root are "a" and items below are "a/b", the
    // form the manifest and the expected sets use.
    const std::string path =
        prefix.empty() ? posix::Utf8Of(entry.Info.LongName) : prefix + "/" + posix::Utf8Of(entry.Info.LongName);
    ASSERT_TRUE(out->emplace(path, Walked{entry.Node, entry.Info}).second) << "listed twice: " << path;
    // This relies on List leaving out "." and "..": following either of them would make the
    // recursion go round without end.
    if (entry.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) Walk(volume, entry.Node, path, out, listings);
  }
}

// The clusters of an item as its extents give them (LCN n is cluster n + 2), and the number of runs.
std::vector<uint32_t> ExtentClusters(posix::VolumeProvider& volume, posix::NodeId node, size_t* runs) {
  // Built in VCN order, so the result can be compared directly with a FAT chain, element by
  // element.
  std::vector<uint32_t> clusters;
  *runs = 0;
  uint64_t vcn = 0;
  while (true) {
    // Fresh for each request, so runs of an earlier answer cannot be counted twice.
    std::vector<posix::ExtentRun> out;
    uint64_t first = 0;
    bool more = false;
    // Two runs per answer, so that continuing from a later VCN is exercised too.
    const DWORD error = volume.Extents(node, vcn, 2, &out, &first, &more);
    // End of file is the normal answer for an item without clusters: an empty file gives an empty
    // list and zero runs, not a failure.
    if (error == ERROR_HANDLE_EOF) break;
    EXPECT_EQ(error, 0u);
    if (error != 0) break;
    // The cluster arithmetic below counts from vcn, so an answer that began at an earlier VCN
    // would give shifted numbers.
    EXPECT_EQ(first, vcn);
    for (const posix::ExtentRun& run : out) {
      // A negative LCN would stand for a hole, and a FAT chain has none.
      EXPECT_GE(run.Lcn, 0);
      // For example, a first run with Lcn 10 and NextVcn 3 gives clusters 12, 13 and 14; a second
      // with Lcn 20 and NextVcn 4 then starts at VCN 3 and gives cluster 22.
      for (uint64_t v = vcn; v < run.NextVcn; ++v) clusters.push_back(static_cast<uint32_t>(run.Lcn + 2 + (v - vcn)));
      // The end of one run is the start of the next, both within this answer and for the next
      // request.
      vcn = run.NextVcn;
      ++*runs;
    }
    if (!more) break;
  }
  return clusters;
}

// Mounts an image that has to hold exactly one volume. The local list goes away on return, so the
// returned pointer, and the copy in info if one is asked for, are what keep the volume open. Null
// is returned when the count is wrong, so callers assert on the pointer before using it.
std::shared_ptr<posix::VolumeProvider> OpenSingle(const std::string& path, posix::SourceVolume* info = nullptr) {
  std::vector<posix::SourceVolume> volumes;
  std::string error;
  EXPECT_TRUE(posix::OpenImageSource(path, &volumes, &error)) << error;
  EXPECT_EQ(volumes.size(), 1u);
  if (volumes.size() != 1) return nullptr;
  if (info) *info = volumes[0];
  // The message is evaluated when the check fails, and then the list has a first element.
  EXPECT_TRUE(volumes[0].Problems.empty()) << volumes[0].Problems.front();
  return volumes[0].Provider;
}

// Holds the bitmap against the FAT itself, bit by bit. LCN 0 is the first data cluster, whose FAT
// entry has number 2, hence the shift by two.
void ExpectBitmapMatchesFat(posix::VolumeProvider& volume, const RawFat& raw) {
  ASSERT_EQ(volume.TotalClusters(), raw.ClusterCount);
  uint64_t free = 0, bad = 0;
  for (uint64_t lcn = 0; lcn < raw.ClusterCount;) {
    // In and out: the number of clusters asked for goes in and the number answered comes back, so
    // the loop moves on by the answer. The last request is cut to what remains.
    uint64_t count = std::min<uint64_t>(4096, raw.ClusterCount - lcn);
    // The alternating fill makes bits that the provider left unwritten show up as a wrong pattern
    // instead of passing for free clusters.
    std::vector<uint8_t> bits((count + 7) / 8, 0xAA);
    ASSERT_EQ(volume.ReadBitmap(lcn, &count, bits.data()), 0u);
    // An answer of zero clusters would leave lcn where it is and the loop would not end.
    ASSERT_GT(count, 0u);
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t entry = raw.Entry(static_cast<uint32_t>(lcn + i + 2));
      // The lowest bit comes first: the cluster at i = 10 is bit 2 of byte 1.
      const bool used = (bits[i / 8] >> (i % 8)) & 1;
      // Any entry that is not zero counts as used, which takes in links, end marks and bad-cluster
      // marks alike.
      ASSERT_EQ(used, entry != 0) << "LCN " << lcn + i;
      free += entry == 0;
      bad += raw.IsBad(entry);
    }
    lcn += count;
  }
  EXPECT_EQ(volume.FreeClusters(), free);
  (void)bad;
}

// One set of options for the image maker: the FAT width, the size as written on the command line,
// and further options passed through unchanged.
struct MadeImage {
  int Bits;
  const char* Size;
  const char* Extra;
};

class MadeImageTest : public ::testing::TestWithParam<MadeImage> {};

TEST_P(MadeImageTest, ReadsWhatTheImageMakerWrote) {
  const MadeImage& p = GetParam();
  fattest::TempDir dir;
  const std::string image = dir / "made.img", manifest = dir / "made.txt";
  // The four bad clusters asked for here are counted again below, and the fragmentation provides
  // the items that the mshowfat comparison needs.
  const auto made = RunTool(fattest::MakeImageTool() + " --quiet --fat " + std::to_string(p.Bits) + " --size " +
                            p.Size + " --seed 11 --files 120 --fragment 0.6 --bad 4 " + p.Extra + " --manifest " +
                            Quote(manifest) + " " + Quote(image));
  ASSERT_EQ(made.Status, 0) << made.Output;
  const uint64_t before = fattest::Checksum(image);
  {
    // Declared inside the block because info holds a reference to the provider too; both must be
    // gone before the closing checksum.
    posix::SourceVolume info;
    auto volume = OpenSingle(image, &info);
    ASSERT_TRUE(volume);
    EXPECT_EQ(info.Description, "FAT" + std::to_string(p.Bits));
    EXPECT_EQ(info.PartitionNumber, 0);
    EXPECT_FALSE(volume->IsReadOnly());
    // FAT12 and FAT16 share one file system name here; the description above is what tells them
    // apart.
    EXPECT_EQ(volume->FileSystemName(), p.Bits == 32 ? L"FAT32" : L"FAT");
    EXPECT_EQ(volume->VolumeLabel(), L"VANTRELO");
    // A FAT volume has no NTFS data to give, so this request must return an error.
    NTFS_VOLUME_DATA_BUFFER ntfs{};
    EXPECT_NE(volume->NtfsVolumeData(&ntfs), 0u);

    const std::vector<uint8_t> bytes = fattest::ReadBytes(image);
    const RawFat raw(bytes);
    EXPECT_EQ(volume->BytesPerCluster(), raw.BytesPerCluster());
    ExpectBitmapMatchesFat(*volume, raw);
    uint32_t bad = 0;
    // Cluster numbers run from 2 to ClusterCount + 1: a volume of 100 clusters has entries 2 to
    // 101.
    for (uint32_t c = 2; c < raw.ClusterCount + 2; ++c) bad += raw.IsBad(raw.Entry(c));
    EXPECT_EQ(bad, 4u);  // so that the bitmap check above covered bad clusters

    std::map<std::string, Walked> walked;
    Walk(*volume, volume->Root(), "", &walked, nullptr);
    const auto lines = fattest::ReadManifest(manifest);
    ASSERT_FALSE(lines.empty());
    // Equal counts, together with finding each manifest line below, mean that the walk shows no
    // item the manifest lacks.
    EXPECT_EQ(walked.size(), lines.size());
    size_t fragmentedChecked = 0, emptyFiles = 0;
    for (const auto& line : lines) {
      auto it = walked.find(line.Path);
      ASSERT_NE(it, walked.end()) << "missing: " << line.Path;
      const Walked& item = it->second;
      EXPECT_EQ((item.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, line.IsDirectory) << line.Path;
      // Folders report size zero, whatever length their cluster chain has.
      EXPECT_EQ(item.Info.Size, line.IsDirectory ? 0 : line.Size) << line.Path;
      // For an item in the root rfind gives npos, and npos + 1 wraps to 0, so the whole path is
      // kept as the name.
      const std::string shortName = line.ShortPath.substr(line.ShortPath.rfind('/') + 1);
      const std::string longName = line.Path.substr(line.Path.rfind('/') + 1);
      // An empty ShortName means that the long name is itself the 8.3 name, so that one is
      // compared instead.
      EXPECT_EQ(posix::Utf8Of(item.Info.ShortName.empty() ? item.Info.LongName : item.Info.ShortName), shortName)
          << line.Path;
      size_t runs = 0;
      const std::vector<uint32_t> clusters = ExtentClusters(*volume, item.Node, &runs);
      // First cluster 0 means no data was allocated. Such an item must have no extents, and there
      // is no chain to follow.
      if (line.FirstCluster == 0) {
        EXPECT_TRUE(clusters.empty()) << line.Path;
        emptyFiles += !line.IsDirectory;
        continue;
      }
      // The chain is compared in order, so right clusters in a wrong sequence fail as well.
      EXPECT_EQ(clusters, raw.Chain(line.FirstCluster)) << line.Path;
      EXPECT_EQ(runs, line.Fragments) << line.Path;
      // mshowfat only for some fragmented items: one process each.
      if (line.Fragments > 1 && fragmentedChecked < 8) {
        ++fragmentedChecked;
        EXPECT_EQ(clusters, fattest::MshowfatClusters(image, line.ShortPath)) << line.Path;
      }
      (void)longName;
    }
    // These two make sure that the image really contained fragmented items and empty files;
    // without them the branches above could be skipped unnoticed.
    EXPECT_GT(fragmentedChecked, 0u);
    EXPECT_GE(emptyFiles, 1u);
  }
  EXPECT_EQ(fattest::Checksum(image), before) << "reading changed the image";
}

INSTANTIATE_TEST_SUITE_P(Types, MadeImageTest,
                         ::testing::Values(MadeImage{12, "3M", ""}, MadeImage{16, "24M", "--fats 1"},
                                           MadeImage{32, "80M", "--cluster 1024"}, MadeImage{16, "8M", "--full"}),
                         [](const auto& info) {
                           // Two of the parameter sets are FAT16 and test names have to be unique,
                           // so the index is added: Fat16_1 and Fat16_3.
                           return "Fat" + std::to_string(info.param.Bits) + "_" + std::to_string(info.index);
                         });

// mdir's short names of a folder, in its order, without "." and "..".
std::vector<std::string> MdirShortNames(const std::string& image, const std::string& folder) {
  // With -a hidden files are listed too, as the provider lists them.
  const auto listing = RunTool("mdir -a -i " + Quote(image) + " " + Quote("::/" + folder));
  std::vector<std::string> names;
  std::istringstream lines(listing.Output);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    // The lines before this header describe the volume and are passed over until it has been seen.
    if (line.rfind("Directory for", 0) == 0) {
      inside = true;
      continue;
    }
    // Summary lines start with a blank, while entries start with their name in the first column.
    if (!inside || line.empty() || line[0] == ' ') continue;
    // The fixed columns below need twelve characters; a shorter line cannot hold a name and an
    // extension.
    if (line.size() < 12) continue;
    // The name fills columns 0 to 7 and the extension columns 9 to 11, both padded with blanks:
    // "README2  TXT" becomes README2.TXT.
    std::string base = line.substr(0, 8), ext = line.substr(9, 3);
    // For an all-blank field the search gives npos, and npos + 1 is 0, so the whole field is
    // erased.
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    if (base == "." || base == "..") continue;
    names.push_back(ext.empty() ? base : base + "." + ext);
  }
  return names;
}

// Changes ASCII letters alone; the bytes of multi-byte UTF-8 characters lie outside a to z and
// pass through unchanged.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text;
}

TEST(FatRead, ListsFoldersInOnDiskOrderAsMdirDoes) {
  fattest::TempDir dir;
  const std::string image = dir / "order.img", manifest = dir / "order.txt";
  ASSERT_EQ(RunTool(fattest::MakeImageTool() + " --quiet --fat 16 --size 16M --seed 5 --files 80 --manifest " +
                    Quote(manifest) + " " + Quote(image))
                .Status,
            0);
  auto volume = OpenSingle(image);
  ASSERT_TRUE(volume);
  std::map<std::string, Walked> walked;
  std::map<std::string, std::vector<posix::DirEntry>> listings;
  Walk(*volume, volume->Root(), "", &walked, &listings);
  // The short path of every folder, for mdir.
  std::map<std::string, std::string> shortPaths{{"", ""}};
  // The walk knows folders by long path, while mdir is asked by short path; the manifest connects
  // the two.
  for (const auto& line : fattest::ReadManifest(manifest))
    if (line.IsDirectory) shortPaths[line.Path] = line.ShortPath;
  size_t compared = 0;
  for (const auto& [path, entries] : listings) {
    std::vector<std::string> ours;
    for (const auto& entry : entries)
      ours.push_back(Upper(posix::Utf8Of(entry.Info.ShortName.empty() ? entry.Info.LongName : entry.Info.ShortName)));
    // Comparing the vectors as they stand checks the order as well as the names.
    EXPECT_EQ(ours, MdirShortNames(image, shortPaths[path])) << "folder '" << path << "'";
    // A folder with a single entry says nothing about order, so it does not count towards the
    // minimum below.
    compared += entries.size() > 1;
  }
  EXPECT_GT(compared, 2u);
}

// An image from mkfs.fat filled by mtools, with a fragmented file made by deleting and refilling.
class MtoolsImage : public ::testing::Test {
 protected:
  // Can be called again within one test: it starts a new image under the same name. Its helper's
  // fatal failures do not stop it, so the caller has to check HasFatalFailure.
  void Make(int bits, const std::string& sizeKiB) {
    image_ = dir_ / "mtools.img";
    // mkfs.fat -C refuses to replace an existing file, so the image of the previous round has to
    // go first.
    std::remove(image_.c_str());
    ASSERT_EQ(
        RunTool("mkfs.fat -F " + std::to_string(bits) + " -s 1 -n TESTVOL -C " + Quote(image_) + " " + sizeKiB).Status,
        0);
    // One sector per cluster makes these 3, 4 and 2 whole clusters. Given out in order from
    // cluster 2, they are 2-4, 5-8 and 9-10; with 5-8 freed, the nine clusters of frag.bin become
    // 5-8 and 11-15.
    Write("small.bin", 3 * 512);
    Write("gap.bin", 4 * 512);
    Write("after.bin", 2 * 512);
    ASSERT_EQ(RunTool("mdel -i " + Quote(image_) + " ::/gap.bin").Status, 0);
    Write("frag.bin", 9 * 512);  // fills the gap, then goes on after after.bin
    for (const char* name : {"Mixed Case Name.Log", "readme.txt", "Café Übersicht.txt", "Ελληνικά.JPG",
                             "a name that needs three long entries to hold it.jpg", "README2.TXT"})
      Write(name, 700);
    // The UTF-8 locale lets mtools decode the names given on its command line. The parent folder
    // comes first because the second one is made inside it.
    ASSERT_EQ(RunTool("LC_ALL=C.UTF-8 mmd -i " + Quote(image_) + " '::/Données' '::/Données/深い'").Status, 0);
    Write("Données/深い/photo.JPG", 5000);
    Write("empty.txt", 0);
  }
  // Copies a file of the given length into the image under a long path, through one source file
  // that is rewritten for each call.
  void Write(const std::string& name, size_t bytes) {
    const std::string source = dir_ / "source.bin";
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + name.size());
    fattest::WriteBytes(source, data);
    const auto r =
        RunTool("LC_ALL=C.UTF-8 mcopy -i " + Quote(image_) + " " + Quote(source) + " " + Quote("::/" + name));
    ASSERT_EQ(r.Status, 0) << r.Output;
  }

  fattest::TempDir dir_;
  std::string image_;
};

TEST_F(MtoolsImage, ReadsNamesChainsAndCountsLikeTheTools) {
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    // With 512-byte clusters the size decides the type: 1440 KiB is 2880 sectors, below FAT12's
    // limit of 4085 clusters; 4000 KiB is 8000, within FAT16; 40000 KiB is 80000, well above the
    // 65525 where FAT32 begins.
    Make(bits, bits == 32 ? "40000" : bits == 16 ? "4000" : "1440");
    // An assertion that failed inside Make returned from there, not from this test, so going on
    // would read a half-filled image.
    if (HasFatalFailure()) return;
    const uint64_t before = fattest::Checksum(image_);
    {
      auto volume = OpenSingle(image_);
      ASSERT_TRUE(volume);
      EXPECT_EQ(volume->VolumeLabel(), L"TESTVOL");
      const std::vector<uint8_t> bytes = fattest::ReadBytes(image_);
      const RawFat raw(bytes);
      ExpectBitmapMatchesFat(*volume, raw);

      std::map<std::string, Walked> walked;
      Walk(*volume, volume->Root(), "", &walked, nullptr);
      const std::set<std::string> expected{"small.bin",    "after.bin",
                                           "frag.bin",     "Mixed Case Name.Log",
                                           "readme.txt",   "Café Übersicht.txt",
                                           "Ελληνικά.JPG", "a name that needs three long entries to hold it.jpg",
                                           "README2.TXT",  "Données",
                                           "Données/深い", "Données/深い/photo.JPG",
                                           "empty.txt"};
      std::set<std::string> names;
      for (const auto& [path, item] : walked) names.insert(path);
      EXPECT_EQ(names, expected);

      // fsck.fat counts every file and folder, and the volume label's entry.
      const auto fsck = RunTool("fsck.fat -n " + Quote(image_));
      EXPECT_EQ(fsck.Status, 0) << fsck.Output;
      // The thirteen items expected above and the label make fourteen. The blank before the number
      // in the search keeps "114 files," from matching.
      const size_t counted = walked.size() + 1;
      EXPECT_NE(fsck.Output.find(" " + std::to_string(counted) + " files,"), std::string::npos) << fsck.Output;

      for (const auto& [path, item] : walked) {
        size_t runs = 0;
        const auto clusters = ExtentClusters(*volume, item.Node, &runs);
        // The extents of folders have been requested by now, so the checks inside ExtentClusters
        // cover them, but only files are compared with mshowfat.
        if (item.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const auto expected = fattest::MshowfatClusters(image_, path);
        EXPECT_EQ(clusters, expected) << path;
        size_t expectedRuns = 0;
        // A run begins at the first cluster and wherever a cluster does not follow its
        // predecessor: 5-8 and 11-15 make two, and an empty file makes none.
        for (size_t i = 0; i < expected.size(); ++i) expectedRuns += i == 0 || expected[i] != expected[i - 1] + 1;
        EXPECT_EQ(runs, expectedRuns) << path;
        // mtools refills the gap on FAT12/16; on FAT32 it allocates after its free-cluster hint.
        if (path == "frag.bin" && bits != 32) {
          EXPECT_EQ(runs, 2u);
        }
      }
      // A lower-case 8.3 name is stored as its short entry with case flags: no alias of its own.
      EXPECT_EQ(walked["readme.txt"].Info.ShortName, L"");
      EXPECT_EQ(walked["README2.TXT"].Info.ShortName, L"");
      EXPECT_EQ(walked["Données/深い/photo.JPG"].Info.Size, 5000u);
      EXPECT_TRUE(walked["Données"].Info.Attributes & FILE_ATTRIBUTE_DIRECTORY);

      // Lookups match long and short names without regard to case, as Windows does.
      posix::NodeId node = 0;
      EXPECT_EQ(volume->Lookup(volume->Root(), L"CAFÉ ÜBERSICHT.TXT", &node), 0u);
      EXPECT_EQ(node, walked["Café Übersicht.txt"].Node);
      const std::wstring alias = walked["Mixed Case Name.Log"].Info.ShortName;
      // With an empty alias the next lookup would not test short names at all.
      ASSERT_FALSE(alias.empty());
      EXPECT_EQ(volume->Lookup(volume->Root(), alias, &node), 0u);
      EXPECT_EQ(node, walked["Mixed Case Name.Log"].Node);
      // Case has to be folded outside ASCII as well, here for Greek letters.
      EXPECT_EQ(volume->Lookup(volume->Root(), L"ελληνικά.jpg", &node), 0u);
      EXPECT_EQ(volume->Lookup(volume->Root(), L"nothing.here", &node), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_EQ(fattest::Checksum(image_), before);
  }
}

// FAT keeps local wall-clock time: the same entry means different instants in different zones.
TEST(FatRead, TimesAreLocalTimeInTheProcessZone) {
  fattest::TempDir dir;
  const std::string image = dir / "times.img";
  ASSERT_EQ(RunTool("mkfs.fat -F 12 -C " + Quote(image) + " 1440").Status, 0);
  const std::string source = dir / "t.txt";
  fattest::WriteBytes(source, {'x'});
  ASSERT_EQ(RunTool("mcopy -i " + Quote(image) + " " + Quote(source) + " ::/T.TXT").Status, 0);
  std::vector<uint8_t> bytes = fattest::ReadBytes(image);
  const RawFat raw(bytes);
  // The name as a directory entry stores it: eight characters and three, padded with blanks,
  // without the dot.
  const uint64_t entry = raw.FindShortEntry(0, "T       TXT");
  ASSERT_NE(entry, 0u);
  // Points into bytes, which must not be resized before the patched image is written.
  uint8_t* e = bytes.data() + entry;
  // 2024-07-15 12:34:56 written, 2023-01-02 03:04:06.50 created, accessed 2024-07-16.
  fattest::WriteLe16(e + 22, (12 << 11) | (34 << 5) | (56 / 2));
  // Date packs years since 1980, month and day: 44, 7 and 15 give 22528 + 224 + 15 = 22767.
  fattest::WriteLe16(e + 24, ((2024 - 1980) << 9) | (7 << 5) | 15);
  fattest::WriteLe16(e + 14, (3 << 11) | (4 << 5) | (6 / 2));
  fattest::WriteLe16(e + 16, ((2023 - 1980) << 9) | (1 << 5) | 2);
  // This byte counts hundredths of a second on top of the two-second field: 6 s and 150 hundredths
  // make 7.5 s past the minute.
  e[13] = 150;  // 1.50 s more
  // Last access has a date but no time, which is why midnight is expected below.
  fattest::WriteLe16(e + 18, ((2024 - 1980) << 9) | (7 << 5) | 16);
  fattest::WriteBytes(image, bytes);

  // Seconds since 1601 of a UTC date, by the day count, not by the C library.
  auto Ticks = [](int y, int m, int d, int hh, int mm, int ss, int centis) {
    auto days = [](int year, int month, int day) {
      // January and February are counted with the year before, so a leap day falls at the end of
      // the counted year.
      year -= month <= 2;
      const int era = year / 400, yoe = year - era * 400;
      const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
      // An era is 400 years or 146097 days. For 1 January 1970 the terms are 584388 + 134685 + 92
      // - 3 + 306 = 719468, which the constant brings to zero.
      return int64_t(era) * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;  // since 1970
    };
    const int64_t seconds = days(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
    // 11644473600 is the number of seconds from 1601 to 1970; a tick is 100 ns, so a hundredth of
    // a second is 100000 ticks.
    return (seconds + 11644473600LL) * 10000000LL + centis * 100000LL;
  };
  auto Value = [](const FILETIME& t) { return (int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };

  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned; afterwards the pointer
  // serves just to tell unset from empty.
  const std::string savedZone = saved ? saved : "";
  struct Zone {
    const char* Tz;
    int OffsetHours;  // local = UTC + offset
  };
  // POSIX zone strings count hours west of UTC, so "<+05>-5" is five hours ahead and its sign is
  // the reverse of OffsetHours.
  for (const Zone zone : {Zone{"UTC0", 0}, Zone{"<+05>-5", 5}, Zone{"<-03>3", -3}}) {
    SCOPED_TRACE(zone.Tz);
    setenv("TZ", zone.Tz, 1);
    tzset();
    // Scoped to one round, so the volume is let go before the next zone and opened anew under it.
    std::vector<posix::SourceVolume> volumes;
    std::string error;
    ASSERT_TRUE(posix::OpenImageSource(image, &volumes, &error)) << error;
    auto& volume = *volumes.at(0).Provider;
    posix::NodeId node = 0;
    ASSERT_EQ(volume.Lookup(volume.Root(), L"t.txt", &node), 0u);
    posix::NodeInfo info;
    ASSERT_EQ(volume.Info(node, &info), 0u);
    const int64_t hour = 3600LL * 10000000LL;
    // UTC is local time less the offset: 12:34:56 in the zone five hours ahead is 07:34:56 UTC.
    EXPECT_EQ(Value(info.LastWriteTime), Ticks(2024, 7, 15, 12, 34, 56, 0) - zone.OffsetHours * hour);
    EXPECT_EQ(Value(info.CreationTime), Ticks(2023, 1, 2, 3, 4, 6, 150) - zone.OffsetHours * hour);
    EXPECT_EQ(Value(info.LastAccessTime), Ticks(2024, 7, 16, 0, 0, 0, 0) - zone.OffsetHours * hour);
  }
  // An unset TZ and an empty one mean different things, so each is restored as it was.
  if (saved)
    setenv("TZ", savedZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
