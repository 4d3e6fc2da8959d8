// SPDX-License-Identifier: GPL-2.0-or-later
// Fast and full optimization of fragmented FAT12/16/32 images through the built program, checked
// from outside with dosfstools and mtools.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fat_checks.h"

namespace {

using fatcheck::Item;
using fatcheck::Quote;
using fatcheck::Shell;
using fatcheck::Snapshot;

const std::string MakeImageTool = std::string(VANTRELO_BINARY_DIR) + "/tools/make_image";

// Pack is looked at before Full, both when the command line is built and when the free space is
// judged, so a pack case gets " -a 4 --pack" whatever Full says.
struct ImageCase {
  const char* Name;
  bool Maker;  // the project's image maker, else mkfs.fat and mtools
  int Fat;
  uint64_t Seed;
  bool Full;          // -a 4, else the default action
  bool Pack = false;  // -a 4 --pack
};

// googletest appends this to the test's name, so each Name must be unique within the suite and
// hold only letters, digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<ImageCase>& info) { return info.param.Name; }
// googletest finds this overload by argument-dependent lookup and shows the case's name in place
// of the struct's raw bytes.
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.Name; }

// An mtools-made image: folders and files written, every third file deleted, more files written
// into the holes (so they and the growing folders come out in pieces).
bool MakeMtoolsImage(const fatcheck::ScratchDir& dir, int fat, uint64_t seed, const std::string& image,
                     std::string* error) {
  // The sectors per cluster set here must agree with the cluster size below: two sectors of 512
  // bytes make 1024 for FAT12, one makes 512 for the others. Together with the volume size they
  // keep the cluster count in the range of the FAT type: 65536 KB in 512-byte clusters is about
  // 131000, above the 65525 that FAT32 needs.
  const char* format = fat == 12 ? "-F 12 -s 2" : fat == 16 ? "-F 16 -s 1" : "-F 32 -s 1";
  const char* kilobytes = fat == 12 ? "4096" : fat == 16 ? "24576" : "65536";
  fatcheck::CommandResult made =
      Shell(std::string("mkfs.fat -C ") + format + " -n MTOOLS " + Quote(image) + " " + kilobytes);
  if (made.Status != 0) {
    *error = made.Output;
    return false;
  }
  // The generator's sequence is fixed by the C++ standard, and plain remainders are taken from it,
  // so a seed gives the same folders, sizes and bytes everywhere. An added or reordered draw
  // changes every image built after it.
  std::mt19937_64 random(seed);
  const uint64_t cluster = fat == 12 ? 1024 : 512;
  // FAT32 needs many small clusters; larger files carry its data well past FreeSpaceTop.
  const uint64_t scale = fat == 32 ? 4 : 1;
  // A parent stands before its subfolder because mmd creates one level at a time.
  const std::vector<std::string> folders = {"docs", "docs/old", "media", "media/raw", "work"};
  for (const std::string& folder : folders) {
    if (Shell("mmd -i " + Quote(image) + " " + Quote("::/" + folder)).Status != 0) {
      *error = "mmd " + folder;
      return false;
    }
  }
  std::vector<std::string> written;
  auto write = [&](int index, uint64_t maxClusters) {
    const std::string& folder = folders[random() % folders.size()];
    std::string name = folder + "/file number " + std::to_string(index) + ".bin";
    std::string host = dir.File("content");
    // At least one byte, so each file owns a cluster. For FAT32 the first round allows 12 * 4 *
    // 512 = 24576 bytes, the second 30 * 4 * 512 = 61440.
    uint64_t bytes = 1 + random() % (maxClusters * cluster);
    std::string data(bytes, '\0');
    for (char& c : data) c = static_cast<char>(random());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // host file before mcopy reads it. Each call truncates and reuses the same host file.
    std::ofstream(host, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    if (Shell("mcopy -i " + Quote(image) + " " + Quote(host) + " " + Quote("::/" + name)).Status != 0) return false;
    written.push_back(name);
    return true;
  };
  for (int i = 0; i < 60; i++) {
    if (!write(i, 12 * scale)) {
      *error = "mcopy";
      return false;
    }
  }
  // Removes 20 of the 60 files, at indices 0, 3, up to 57. One file leaves at most 12 * scale
  // clusters free, while a later file may need 30 * scale, so it can outgrow a single hole.
  for (size_t i = 0; i < written.size(); i += 3) Shell("mdel -i " + Quote(image) + " " + Quote("::/" + written[i]));
  // Numbering goes on from 60 so that no new name meets one already on the image.
  for (int i = 60; i < 100; i++) {
    if (!write(i, 30 * scale)) {
      *error = "mcopy";
      return false;
    }
  }
  return true;
}

class OptimizeImage : public ::testing::TestWithParam<ImageCase> {};

// The image is studied before and after the run with the same item list and the same boundary,
// taken from the analysis run, so the two snapshots can be compared directly.
TEST_P(OptimizeImage, PacksTheDataAndKeepsEveryByte) {
  const ImageCase& c = GetParam();
  fatcheck::ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string image = dir.File("volume.img");
  std::vector<Item> items;
  if (c.Maker) {
    const char* size = c.Fat == 12 ? "4M" : c.Fat == 16 ? "32M" : "64M";
    const char* files = c.Fat == 12 ? "80" : "200";
    const std::string manifest = dir.File("manifest.txt");
    fatcheck::CommandResult made = Shell(
        Quote(MakeImageTool) + " --quiet --fat " + std::to_string(c.Fat) + " --size " + size + " --files " + files +
        " --fragment 0.5 --seed " + std::to_string(c.Seed) + " --manifest " + Quote(manifest) + " " + Quote(image));
    ASSERT_EQ(made.Status, 0) << made.Output;
    items = fatcheck::ManifestItems(manifest);
  } else {
    std::string error;
    ASSERT_TRUE(MakeMtoolsImage(dir, c.Fat, c.Seed, image, &error)) << error;
    items = fatcheck::ListedItems(image);
  }
  ASSERT_FALSE(items.empty());
  std::string fsck;
  // A clean image at the start means that errors found after the run come from the run.
  ASSERT_TRUE(fatcheck::FsckClean(image, &fsck)) << fsck;

  // An analysis-only run tells where FreeSpaceTop lies and writes nothing.
  const std::string log = dir.File("run.log");
  fatcheck::CommandResult analysed =
      fatcheck::RunAlone(Quote(VANTRELO_CMD) + " -a 1 -d 2 -l " + Quote(log) + " " + Quote(image) + " </dev/null");
  ASSERT_EQ(analysed.Status, 0) << analysed.Output;
  const long long top = fatcheck::LoggedFreeSpaceTop(analysed.Output);
  ASSERT_GE(top, 0) << analysed.Output;

  Snapshot before = fatcheck::Study(image, items, static_cast<uint64_t>(top), true);
  ASSERT_TRUE(before.ToolsOk);
  // Without a fragmented item at the start, the later demand for none would prove nothing.
  ASSERT_GT(before.FragmentedItems, 0u);
  // The images are chosen so that one gap above the boundary takes every fragmented item.
  ASSERT_GT(before.LargestGap, before.FragmentedClusters + 16);

  const char* action = c.Pack ? " -a 4 --pack" : c.Full ? " -a 4" : "";
  fatcheck::CommandResult run =
      fatcheck::RunAlone(Quote(VANTRELO_CMD) + action + " -d 2 -l " + Quote(log) + " " + Quote(image) + " </dev/null");
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_NE(run.Output.find("Step 6: Optimize"), std::string::npos) << run.Output;
  // Compares two truth values: step 7 must appear in a pack case and must be absent from the rest.
  EXPECT_EQ(run.Output.find("Step 7: Pack") != std::string::npos, c.Pack) << run.Output;

  Snapshot after = fatcheck::Study(image, items, static_cast<uint64_t>(top), true);
  std::printf("%s: FreeSpaceTop %lld; gaps %zu -> %zu, fragmented items %zu -> %zu, folders below the top %zu -> %zu\n",
              c.Name, top, before.Gaps.size(), after.Gaps.size(), before.FragmentedItems, after.FragmentedItems,
              before.DirectoriesBelowTop, after.DirectoriesBelowTop);

  EXPECT_TRUE(after.ToolsOk);
  EXPECT_TRUE(fatcheck::FsckClean(image, &fsck)) << fsck;
  EXPECT_EQ(after.FragmentedItems, 0u);
  // The counts must agree before the loop, because indexing with a missing path inserts an empty
  // entry, which would equal a file that is itself empty.
  ASSERT_EQ(after.Contents.size(), before.Contents.size());
  for (const auto& [path, bytes] : before.Contents) {
    // A plain truth check keeps googletest from printing whole file contents on a mismatch.
    EXPECT_TRUE(after.Contents[path] == bytes) << path << " differs after the run";
  }
  if (c.Pack) {
    // The free space of the whole volume ends in one run that reaches its end, with at most 1 % of
    // it in gaps below: those the packing cannot close without carrying them up through the data.
    const std::vector<std::pair<uint64_t, uint64_t>> gaps = fatcheck::Gaps(fatcheck::ReadFatMap(image), 0);
    // Guards the call to back() below, which is undefined on an empty vector.
    ASSERT_FALSE(gaps.empty());
    uint64_t free = 0;
    for (const auto& gap : gaps) free += gap.second;
    const uint64_t outside = free - gaps.back().second;
    std::printf("%s: %zu gaps over the volume, %llu of %llu free clusters outside the last\n", c.Name, gaps.size(),
                static_cast<unsigned long long>(outside), static_cast<unsigned long long>(free));
    // Multiplying avoids the rounding of a division: with 10000 clusters free, 100 outside the
    // last gap pass and 101 fail.
    EXPECT_LE(outside * 100, free) << outside << " of " << free << " free clusters outside the last gap";
  } else if (c.Full) {
    // Either a tenfold drop or at most three gaps will do. From 50 gaps, 5 pass by the ratio; from
    // 12 the ratio would allow only 1, so the second condition admits 2 or 3. Fast cases have no
    // limit on gaps.
    EXPECT_TRUE(after.Gaps.size() * 10 <= before.Gaps.size() || after.Gaps.size() <= 3)
        << before.Gaps.size() << " gaps before, " << after.Gaps.size() << " after";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, OptimizeImage,
    ::testing::Values(
        ImageCase{"Maker12Seed1Fast", true, 12, 1, false}, ImageCase{"Maker12Seed1Full", true, 12, 1, true},
        ImageCase{"Maker12Seed2Full", true, 12, 2, true}, ImageCase{"Maker16Seed1Fast", true, 16, 1, false},
        ImageCase{"Maker16Seed1Full", true, 16, 1, true}, ImageCase{"Maker16Seed3Full", true, 16, 3, true},
        ImageCase{"Maker32Seed1Fast", true, 32, 1, false}, ImageCase{"Maker32Seed1Full", true, 32, 1, true},
        ImageCase{"Maker32Seed4Full", true, 32, 4, true}, ImageCase{"Mtools12Seed1Fast", false, 12, 1, false},
        ImageCase{"Mtools12Seed1Full", false, 12, 1, true}, ImageCase{"Mtools16Seed2Fast", false, 16, 2, false},
        ImageCase{"Mtools16Seed2Full", false, 16, 2, true}, ImageCase{"Mtools32Seed3Fast", false, 32, 3, false},
        ImageCase{"Mtools32Seed3Full", false, 32, 3, true}, ImageCase{"Mtools32Seed5Full", false, 32, 5, true},
        ImageCase{"Maker12Seed2Pack", true, 12, 2, true, true}, ImageCase{"Maker16Seed3Pack", true, 16, 3, true, true},
        ImageCase{"Maker32Seed4Pack", true, 32, 4, true, true},
        ImageCase{"Mtools16Seed2Pack", false, 16, 2, true, true},
        ImageCase{"Mtools32Seed5Pack", false, 32, 5, true, true}),
    CaseName);

}  // namespace
