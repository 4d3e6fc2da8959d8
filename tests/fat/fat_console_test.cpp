// SPDX-License-Identifier: GPL-2.0-or-later
// VantreloCmd on real FAT images named as items or through VANTRELO_DRIVES: the end report of an
// analyze-only run against the image maker's manifest and the test's own FAT reading, the image left
// byte-identical, damage reported once, partitions, masks, and sources that cannot be opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/fat/fat_test_support.h"

namespace {

using fattest::Quote;
using fattest::RawFat;
using fattest::RunProgram;
using fattest::RunTool;

// Runs inside the test's directory, so images can be named relatively and the output shows the
// same short names. VANTRELO_DRIVES is removed when no drives are given, which keeps a value from
// the caller's environment out of the run.
fattest::CommandResult Cmd(const fattest::TempDir& dir, const std::string& arguments, const std::string& drives = "") {
  const std::string environment = drives.empty() ? "env -u VANTRELO_DRIVES" : "env VANTRELO_DRIVES=" + Quote(drives);
  const std::string command =
      "cd " + Quote(dir.Path()) + " && " + environment + " " + VANTRELO_CMD + " -l '' " + arguments + " </dev/null";
  return RunProgram(command);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The value after a report row's label, up to the end of its line.
std::string Row(const std::string& output, const std::string& label, size_t occurrence = 0) {
  // Each search after the first begins one character past the previous hit, so occurrence 1 is the
  // second row with that label, as when two volumes are reported.
  size_t at = 0;
  for (size_t i = 0; i <= occurrence; ++i) {
    at = output.find("- " + label + ": ", i == 0 ? 0 : at + 1);
    // Text instead of an empty value, so that a failed comparison names the missing row.
    if (at == std::string::npos) return "(no row '" + label + "')";
  }
  // The 4 is the length of "- " and ": " around the label.
  const size_t begin = at + label.size() + 4;
  return output.substr(begin, output.find('\n', begin) - begin);
}

// The figures a report should show, gathered without the program's help. Fragmented counts items
// in more than one run, and FragmentedClusters adds up all the clusters of those items, not just
// the displaced ones.
struct Expected {
  uint64_t Files = 0, Dirs = 0, Clusters = 0, Fragmented = 0, FragmentedClusters = 0;
  uint64_t Free = 0, Gaps = 0, SmallGaps = 0, Biggest = 0;
};

// The free-space rows from the test's own reading of the FAT (bad clusters are in use).
void FreeSpaceOf(const RawFat& raw, Expected* e) {
  uint64_t run = 0;
  // Goes one step past the last cluster, where free is false without reading an entry, so that a
  // run reaching the end of the volume is closed and counted like the others.
  for (uint32_t c = 2; c <= raw.ClusterCount + 2; ++c) {
    const bool free = c < raw.ClusterCount + 2 && raw.Entry(c) == 0;
    if (free) {
      ++run;
      continue;
    }
    if (run > 0) {
      ++e->Gaps;
      e->Free += run;
      // A gap is small below 16 clusters. Gaps of 3 and 20 clusters give Gaps 2, Free 23,
      // SmallGaps 1 and Biggest 20.
      e->SmallGaps += run < 16;
      e->Biggest = std::max(e->Biggest, run);
    }
    run = 0;
  }
}

// Rows that hold a bare number are compared whole. For rows with more text after the number, only
// the part before the first space is compared.
void ExpectReport(const std::string& output, const RawFat& raw, const Expected& e) {
  EXPECT_EQ(Row(output, "Total disk space"), std::to_string(uint64_t(raw.ClusterCount) * raw.BytesPerCluster()) +
                                                 " bytes, " + std::to_string(raw.ClusterCount) + " clusters");
  EXPECT_EQ(Row(output, "Number of files analyzed"), std::to_string(e.Files));
  EXPECT_EQ(Row(output, "Number of directories analyzed"), std::to_string(e.Dirs));
  EXPECT_EQ(Row(output, "Number of clusters in analyzed items"), std::to_string(e.Clusters));
  EXPECT_EQ(Row(output, "Number of fragmented items"), std::to_string(e.Fragmented));
  const std::string fragmented = Row(output, "Number of clusters in fragmented items");
  EXPECT_EQ(fragmented.substr(0, fragmented.find(' ')), std::to_string(e.FragmentedClusters));
  const std::string free = Row(output, "Free disk space");
  EXPECT_EQ(free.substr(0, free.find(' ')), std::to_string(e.Free));
  EXPECT_EQ(Row(output, "Number of gaps"), std::to_string(e.Gaps));
  const std::string small = Row(output, "Number of small gaps");
  EXPECT_EQ(small.substr(0, small.find(' ')), std::to_string(e.SmallGaps));
  const std::string biggest = Row(output, "Biggest gap");
  EXPECT_EQ(biggest.substr(0, biggest.find(' ')), std::to_string(e.Biggest));
}

struct ReportCase {
  int Bits;
  const char* Options;
};

// The parameterized cases run as Types/AnalyzeImage. The plain TEST cases below share the name but
// not this fixture and run as AnalyzeImage, so a filter has to allow for both.
class AnalyzeImage : public ::testing::TestWithParam<ReportCase> {};

// The expected figures come from the manifest's first clusters, followed through the FAT by
// RawFat, and the free space from the FAT alone. None of them is taken from the program under
// test.
TEST_P(AnalyzeImage, EveryReportRowMatchesAnIndependentReading) {
  fattest::TempDir dir;
  const auto made = RunTool(fattest::MakeImageTool() + " --quiet --fat " + std::to_string(GetParam().Bits) + " " +
                            GetParam().Options + " --manifest " + Quote(dir / "m.txt") + " " + Quote(dir / "made.img"));
  ASSERT_EQ(made.Status, 0) << made.Output;
  const uint64_t before = fattest::Checksum(dir / "made.img");
  const auto run = Cmd(dir, "-a 1 made.img");
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_EQ(Count(run.Output, "Mounted 'made.img' as C:\n"), 1u) << run.Output;
  EXPECT_NE(run.Output.find("Starting defragmenter for 'C:'"), std::string::npos) << run.Output;

  // Read after the run; the checksum at the end shows that these are still the bytes the tool
  // made.
  const std::vector<uint8_t> bytes = fattest::ReadBytes(dir / "made.img");
  const RawFat raw(bytes);
  Expected e;
  // Items with clusters only; the root (FAT32 keeps it in clusters) is not an item.
  for (const auto& line : fattest::ReadManifest(dir / "m.txt")) {
    // A first cluster of 0 means the item holds no clusters, as with an empty file.
    if (line.FirstCluster == 0) continue;
    const auto chain = raw.Chain(line.FirstCluster);
    (line.IsDirectory ? e.Dirs : e.Files) += 1;
    e.Clusters += chain.size();
    size_t runs = 0;
    // A run starts at the first cluster and wherever a cluster does not follow the one before: 5,
    // 6, 9, 10, 4 makes 3 runs. Testing i == 0 first keeps chain[i - 1] inside the vector.
    for (size_t i = 0; i < chain.size(); ++i) runs += i == 0 || chain[i] != chain[i - 1] + 1;
    if (runs > 1) {
      ++e.Fragmented;
      e.FragmentedClusters += chain.size();
    }
  }
  FreeSpaceOf(raw, &e);
  ExpectReport(run.Output, raw, e);
  EXPECT_EQ(fattest::Checksum(dir / "made.img"), before) << "an analyze-only run changed the image";
}

// The name comes from Bits alone, so a second case with the same FAT type needs a different naming
// scheme: gtest requires unique names.
INSTANTIATE_TEST_SUITE_P(Types, AnalyzeImage,
                         ::testing::Values(ReportCase{12, "--size 2M --files 60 --fragment 0.7 --bad 3 --seed 31"},
                                           ReportCase{16, "--size 20M --files 150 --fragment 0.5 --seed 32"},
                                           ReportCase{32, "--size 40M --files 120 --cluster 512 --seed 33 --full"}),
                         [](const auto& info) { return "Fat" + std::to_string(info.param.Bits); });

// Here mtools both writes the image and, through mshowfat, says which clusters each path holds, so
// the expected chains depend neither on the project's image maker nor on RawFat.
TEST(AnalyzeImage, AMtoolsImageMatchesMshowfat) {
  fattest::TempDir dir;
  const std::string image = dir / "mt.img";
  // 40000 KiB in clusters of one sector leaves well over the 65525 clusters that FAT32 needs.
  ASSERT_EQ(RunTool("mkfs.fat -F 32 -s 1 -C " + Quote(image) + " 40000").Status, 0);
  std::vector<std::string> files, folders{"Sub", "Sub/Deeper"};
  ASSERT_EQ(RunTool("mmd -i " + Quote(image) + " ::/Sub ::/Sub/Deeper").Status, 0);
  for (int i = 0; i < 12; ++i) {
    const std::string name = (i % 3 == 0   ? "Sub/"
                              : i % 3 == 1 ? "Sub/Deeper/"
                                           : "") +
                             std::string("file ") + std::to_string(i) + ".dat";
    // Sizes go from 700 to 8400 bytes, that is 2 to 17 clusters of 512 bytes.
    fattest::WriteBytes(dir / "src", std::vector<uint8_t>(size_t(700 * (i + 1)), 'm'));
    ASSERT_EQ(RunTool("mcopy -i " + Quote(image) + " " + Quote(dir / "src") + " " + Quote("::/" + name)).Status, 0);
    files.push_back(name);
  }
  // The empty file is left out of the expected items because it holds no clusters.
  fattest::WriteBytes(dir / "src", {});
  ASSERT_EQ(RunTool("mcopy -i " + Quote(image) + " " + Quote(dir / "src") + " ::/empty.txt").Status, 0);
  // A root item named like the file system's own ($...) has clusters but is not counted.
  fattest::WriteBytes(dir / "src", std::vector<uint8_t>(3000, 's'));
  ASSERT_EQ(RunTool("mcopy -i " + Quote(image) + " " + Quote(dir / "src") + " '::/$Own.bin'").Status, 0);
  // Deletes files 1, 5 and 9, one from each folder, which held 3, 9 and 14 clusters. Nothing is
  // copied in afterwards, so the freed clusters stay free for the gap rows.
  for (int i = 1; i < 12; i += 4)
    ASSERT_EQ(RunTool("mdel -i " + Quote(image) + " " + Quote("::/" + files[size_t(i)])).Status, 0);
  std::vector<std::string> kept;
  for (int i = 0; i < 12; ++i)
    if (i % 4 != 1) kept.push_back(files[size_t(i)]);

  const auto run = Cmd(dir, "-a 1 mt.img");
  EXPECT_EQ(run.Status, 0) << run.Output;
  const std::vector<uint8_t> bytes = fattest::ReadBytes(image);
  const RawFat raw(bytes);
  Expected e;
  // Adds one path to the expected figures, counting runs as the parameterized test does. The
  // $Own.bin file is not passed in, though its clusters still count as used in FreeSpaceOf.
  auto add = [&](const std::string& path, bool folder) {
    const auto clusters = fattest::MshowfatClusters(image, path);
    if (clusters.empty()) return;
    (folder ? e.Dirs : e.Files) += 1;
    e.Clusters += clusters.size();
    size_t runs = 0;
    for (size_t i = 0; i < clusters.size(); ++i) runs += i == 0 || clusters[i] != clusters[i - 1] + 1;
    if (runs > 1) {
      ++e.Fragmented;
      e.FragmentedClusters += clusters.size();
    }
  };
  for (const auto& f : kept) add(f, false);
  for (const auto& f : folders) add(f, true);
  // Guards the reference itself: a path for which mshowfat lists no clusters is skipped by add,
  // and would otherwise just lower the expected count.
  EXPECT_EQ(e.Files, kept.size());
  FreeSpaceOf(raw, &e);
  ExpectReport(run.Output, raw, e);
}

TEST(AnalyzeImage, ADamagedImageIsReportedOnceAndAnalysedReadOnly) {
  fattest::TempDir dir;
  const std::string image = dir / "bad.img";
  ASSERT_EQ(RunTool("mkfs.fat -F 12 -s 1 -C " + Quote(image) + " 1440").Status, 0);
  for (const char* name : {"A.TXT", "B.TXT"}) {
    fattest::WriteBytes(dir / "src", std::vector<uint8_t>(1500, 'd'));
    ASSERT_EQ(RunTool("mcopy -i " + Quote(image) + " " + Quote(dir / "src") + " ::/" + name).Status, 0);
  }
  std::vector<uint8_t> bytes = fattest::ReadBytes(image);
  {
    const RawFat raw(bytes);
    // Directory entries hold 8.3 names as 11 bytes, padded with spaces and without the dot.
    const uint64_t b = raw.FindShortEntry(0, "B       TXT");
    ASSERT_NE(b, 0u);
    // Offset 26 of the entry is the low word of the first cluster, which is all of it on FAT12.
    // Both files then claim the same chain.
    fattest::WriteLe16(&bytes[b + 26], raw.FirstClusterAt(raw.FindShortEntry(0, "A       TXT")));  // B starts inside A
  }
  fattest::WriteBytes(image, bytes);
  // Taken after the entry was changed, so it is the damaged image that has to stay as it is.
  const uint64_t before = fattest::Checksum(image);
  const auto run = Cmd(dir, "-a 2 bad.img");  // even asked to defragment, nothing is written
  EXPECT_EQ(Count(run.Output, "Mounted 'bad.img' as C:\n"), 1u) << run.Output;
  EXPECT_EQ(Count(run.Output, "'bad.img' is damaged"), 1u) << run.Output;
  EXPECT_EQ(Count(run.Output, "cross-linked"), 1u) << run.Output;
  EXPECT_EQ(Count(run.Output, "Run fsck.fat"), 1u) << run.Output;
  EXPECT_EQ(Row(run.Output, "Number of files analyzed"), "1") << run.Output;
  EXPECT_EQ(fattest::Checksum(image), before);
}

TEST(AnalyzeImage, APartitionedImageIsAnalysedOncePerFatPartition) {
  fattest::TempDir dir;
  ASSERT_EQ(
      RunTool(fattest::MakeImageTool() + " --quiet --fat 16 --size 40M --mbr 2 --files 20 " + Quote(dir / "disk.img"))
          .Status,
      0);
  const auto run = Cmd(dir, "-a 1 disk.img");
  EXPECT_EQ(run.Status, 0) << run.Output;
  // Both lines are searched as one string, which also fixes their order and allows nothing between
  // them.
  EXPECT_NE(run.Output.find("Mounted 'disk.img' partition 1 as C:\nMounted 'disk.img' partition 2 as D:\n"),
            std::string::npos)
      << run.Output;
  EXPECT_NE(run.Output.find("Starting defragmenter for 'C:'"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("Starting defragmenter for 'D:'"), std::string::npos) << run.Output;
  EXPECT_EQ(Count(run.Output, "- Total disk space:"), 2u);

  // Through VANTRELO_DRIVES a partitioned source takes @N, and without it the partitions are listed.
  const auto chosen = Cmd(dir, "-a 1 E:", "E=disk.img@2");
  EXPECT_EQ(chosen.Status, 0) << chosen.Output;
  EXPECT_NE(chosen.Output.find("Starting defragmenter for 'E:'"), std::string::npos) << chosen.Output;
  // Both partitions of one source on two drives: the source is opened once and shared.
  const auto both = Cmd(dir, "-a 1", "C=disk.img@1;D=disk.img@2");
  EXPECT_EQ(both.Status, 0) << both.Output;
  EXPECT_EQ(Count(both.Output, "- Total disk space:"), 2u) << both.Output;
  // With two partitions and no @N the source is ambiguous: the run ends with status 2, and the
  // message has to repeat the setting and offer @1.
  const auto unnamed = Cmd(dir, "-a 1 E:", "E=disk.img");
  EXPECT_EQ(unnamed.Status, 2) << unnamed.Output;
  EXPECT_NE(unnamed.Output.find("E=disk.img"), std::string::npos) << unnamed.Output;
  EXPECT_NE(unnamed.Output.find("@1"), std::string::npos) << unnamed.Output;
}

TEST(AnalyzeImage, SourcesThatCannotBeOpened) {
  fattest::TempDir dir;
  // All zeros means no boot sector signature, so no file system can be recognized.
  fattest::WriteBytes(dir / "zeros.img", std::vector<uint8_t>(1 << 20, 0));
  ASSERT_EQ(
      RunTool(fattest::MakeImageTool() + " --quiet --fat 12 --size 1M --files 5 " + Quote(dir / "good.img")).Status, 0);
  // An item that cannot be mounted gets one line and is skipped; the next item still runs.
  const auto items = Cmd(dir, "-a 1 zeros.img good.img");
  EXPECT_EQ(Count(items.Output, "'zeros.img' holds an unknown file system"), 1u) << items.Output;
  // The image that failed to mount uses up no letter, so the next one still becomes C:.
  EXPECT_NE(items.Output.find("Mounted 'good.img' as C:"), std::string::npos) << items.Output;
  EXPECT_EQ(Count(items.Output, "- Total disk space:"), 1u) << items.Output;

  // A drive source that cannot be opened stops the program with status 2 and one line naming it.
  const auto missing = Cmd(dir, "-a 1 C:", "C=missing.img");
  EXPECT_EQ(missing.Status, 2) << missing.Output;
  EXPECT_NE(missing.Output.find("C=missing.img"), std::string::npos) << missing.Output;
  EXPECT_NE(missing.Output.find("No such file or directory"), std::string::npos) << missing.Output;
  // No report at all may appear, which shows that the program stopped before it analyzed anything.
  EXPECT_EQ(missing.Output.find("Total disk space"), std::string::npos) << missing.Output;

  // Without VANTRELO_DRIVES and without an item, one line says how to name a volume.
  const auto nothing = Cmd(dir, "-a 1");
  EXPECT_EQ(Count(nothing.Output, "No volume named"), 1u) << nothing.Output;
  EXPECT_NE(nothing.Output.find("VANTRELO_DRIVES"), std::string::npos) << nothing.Output;
}

TEST(AnalyzeImage, AnAllDisksRunSkipsRemovableDrives) {
  fattest::TempDir dir;
  for (const char* name : {"fixed.img", "stick.img"})
    ASSERT_EQ(RunTool(fattest::MakeImageTool() + " --quiet --fat 12 --size 1M --files 5 " + Quote(dir / name)).Status,
              0);
  // No item is given, so the run covers the drives of VANTRELO_DRIVES, from which type=removable
  // takes E: out.
  const auto run = Cmd(dir, "-a 1", "C=fixed.img;E=stick.img,type=removable");
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("Starting defragmenter for 'C:"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find("Starting defragmenter for 'E:"), std::string::npos) << run.Output;
  // Skipping E: must not be taken for having nothing to do, since C: was processed.
  EXPECT_EQ(run.Output.find("No volume named"), std::string::npos) << run.Output;
  // Named, a removable drive is processed.
  const auto named = Cmd(dir, "-a 1 E:", "C=fixed.img;E=stick.img,type=removable");
  EXPECT_NE(named.Output.find("Starting defragmenter for 'E:'"), std::string::npos) << named.Output;
}

TEST(AnalyzeImage, ASecondRunOnAnImageInUseIsRefused) {
  fattest::TempDir dir;
  ASSERT_EQ(
      RunTool(fattest::MakeImageTool() + " --quiet --fat 12 --size 1M --files 5 " + Quote(dir / "held.img")).Status, 0);
  // flock(1) holds the same kind of lock a run holds, for as long as its command lasts.
  const auto run = RunProgram("cd " + Quote(dir.Path()) + " && flock -x held.img env -u VANTRELO_DRIVES " +
                              VANTRELO_CMD + " -l '' -a 1 held.img");
  EXPECT_NE(run.Output.find("Cannot open 'held.img': it is locked by another run"), std::string::npos) << run.Output;
  EXPECT_EQ(run.Output.find("Total disk space"), std::string::npos) << run.Output;
  const auto drive = RunProgram("cd " + Quote(dir.Path()) + " && flock -x held.img env VANTRELO_DRIVES=C=held.img " +
                                VANTRELO_CMD + " -l '' -a 1 C:");
  // A locked drive source ends the run with status 2. For the locked item above, only the message
  // and the missing report are checked.
  EXPECT_EQ(drive.Status, 2) << drive.Output;
  EXPECT_NE(drive.Output.find("locked by another run"), std::string::npos) << drive.Output;
}

TEST(AnalyzeImage, ABlockDeviceItemIsAnalysedLikeItsImage) {
  fattest::TempDir dir;
  ASSERT_EQ(
      RunTool(fattest::MakeImageTool() + " --quiet --fat 16 --size 8M --files 40 --seed 8 " + Quote(dir / "dev.img"))
          .Status,
      0);
  const auto attached = RunTool("losetup -f --show " + Quote(dir / "dev.img"));
  // The output must start with a loop device path; a machine without one skips the test instead of
  // failing it.
  if (attached.Status != 0 || attached.Output.rfind("/dev/loop", 0) != 0)
    GTEST_SKIP() << "skipped: this machine offers no loop device";
  const std::string device = attached.Output.substr(0, attached.Output.find('\n'));
  const auto onDevice = Cmd(dir, "-a 1 " + device);
  // Run while the loop device is still attached, to get the refusal that names the device.
  const auto imageBusy = Cmd(dir, "-a 1 dev.img");
  // Has to come before the run on the image file, which would be refused as well, and before the
  // first expectation, so that no failure leaves the device attached.
  fattest::DetachLoopDevice(device, dir / "dev.img");
  const auto onImage = Cmd(dir, "-a 1 dev.img");
  EXPECT_EQ(onDevice.Status, 0) << onDevice.Output;
  EXPECT_NE(onDevice.Output.find("Mounted '" + device + "' as C:"), std::string::npos) << onDevice.Output;
  EXPECT_NE(imageBusy.Output.find("it is attached to " + device), std::string::npos) << imageBusy.Output;
  // The report rows after "Finished." are the same through the device and through the file.
  auto rows = [](const std::string& output) { return output.substr(output.find("Finished.")); };
  // Both asserts must come before rows is called: without "Finished." find gives npos, and substr
  // throws on it.
  ASSERT_NE(onImage.Output.find("Finished."), std::string::npos) << onImage.Output;
  ASSERT_NE(onDevice.Output.find("Finished."), std::string::npos) << onDevice.Output;
  EXPECT_EQ(rows(onDevice.Output), rows(onImage.Output));
}

// Windows' matching: a mask selects a name when it fits the long name or the 8.3 short name, in any case.
bool Fits(const std::string& mask, const std::string& name) {
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
  // memo[m][n] says whether the mask from m on matches the name from n on. Only the pair of both
  // ends starts out true, so "*.HTM" does not fit "page.html": the last letter is left over.
  std::vector<std::vector<bool>> memo(mask.size() + 1, std::vector<bool>(name.size() + 1, false));
  memo[mask.size()][name.size()] = true;
  // Works backwards, because each cell needs the next row and, for a star, the next cell of its
  // own row.
  for (size_t m = mask.size(); m-- > 0;)
    for (size_t n = name.size() + 1; n-- > 0;) {
      // A star either matches nothing more, which moves on in the mask, or takes one more
      // character and stays.
      if (mask[m] == '*')
        memo[m][n] = memo[m + 1][n] || (n < name.size() && memo[m][n + 1]);
      else
        memo[m][n] = n < name.size() && (mask[m] == '?' || fold(mask[m]) == fold(name[n])) && memo[m + 1][n + 1];
    }
  return memo[0][0];
}

TEST(AnalyzeImage, MasksSelectWhatWindowsWouldSelect) {
  fattest::TempDir dir;
  ASSERT_EQ(RunTool(fattest::MakeImageTool() + " --quiet --fat 16 --size 30M --files 300 --seed 77 --manifest " +
                    Quote(dir / "m.txt") + " " + Quote(dir / "masks.img"))
                .Status,
            0);
  const auto lines = fattest::ReadManifest(dir / "m.txt");
  std::string folder, folderShort;  // the folder with the most files, for IMAGE:\DIR\MASK items
  std::map<std::string, int> perFolder;
  for (const auto& line : lines)
    if (!line.IsDirectory && line.Path.find('/') != std::string::npos)
      ++perFolder[line.Path.substr(0, line.Path.rfind('/'))];
  // The empty test comes first so that perFolder[folder] is read only for a key that exists; with
  // an empty name it would insert one into the map being walked. On a tie the first path in map
  // order stays.
  for (const auto& [path, n] : perFolder)
    if (folder.empty() || n > perFolder[folder]) folder = path;
  for (const auto& line : lines)
    if (line.IsDirectory && line.Path == folder) folderShort = line.ShortPath;
  ASSERT_FALSE(folder.empty());

  // Counts the files directly in one folder, where "" is the root, and does not go into
  // subfolders. Files without clusters are left out, as in the report.
  auto expected = [&](const std::string& where, const std::string& mask) {
    uint64_t files = 0;
    for (const auto& line : lines) {
      const size_t slash = line.Path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : line.Path.substr(0, slash);
      if (line.IsDirectory || line.FirstCluster == 0 || parent != where) continue;
      // For a path without a slash, npos + 1 wraps to 0 and the whole path is taken as the name.
      const std::string name = line.Path.substr(slash + 1),
                        alias = line.ShortPath.substr(line.ShortPath.rfind('/') + 1);
      // A file whose long name and alias both fit the mask counts once.
      files += Fits(mask, name) || Fits(mask, alias);
    }
    return std::to_string(files);
  };
  std::string backslashed = folder;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  struct MaskCase {
    std::string Item, Drives, Where, Mask;
  };
  // The same kind of mask is given through a drive letter, after an image name, with either slash
  // and by short path. Where always holds the long path, since expected compares it with the
  // manifest's Path.
  const MaskCase cases[] = {
      {"'F:\\*.log'", "F=masks.img", "", "*.log"},
      {"'F:\\*.HTM'", "F=masks.img", "", "*.HTM"},  // fits the aliases of the .html names
      {"'masks.img:\\*.JPG'", "", "", "*.JPG"},
      {Quote("masks.img:/" + folder + "/*.JPG"), "", folder, "*.JPG"},
      {Quote("masks.img:\\" + backslashed + "\\*.txt"), "", folder, "*.txt"},
      {Quote("masks.img:\\" + folderShort + "\\*.JPG"), "", folder, "*.JPG"},  // the folder by its 8.3 path
  };
  size_t nonEmpty = 0;
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.Item);
    const auto run = Cmd(dir, "-a 1 " + c.Item, c.Drives);
    EXPECT_EQ(run.Status, 0) << run.Output;
    const std::string want = expected(c.Where, c.Mask);
    EXPECT_EQ(Row(run.Output, "Number of files analyzed"), want) << run.Output;
    nonEmpty += want != "0";
  }
  // At least four masks must select something, so the test cannot pass on zeros that match zeros.
  EXPECT_GE(nonEmpty, 4u);
}

}  // namespace
