// SPDX-License-Identifier: GPL-2.0-or-later
// VantreloCmd -a 2 on fragmented FAT12/16/32 images made by the image maker and by mtools: afterwards
// every item lies in one run, the volume is consistent and every file reads back unchanged, all by
// independent tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fat_checks.h"

namespace {

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

const std::string MakeImage = std::string(VANTRELO_BINARY_DIR) + "/tools/make_image";

uint64_t RunClusters(const Runs& runs) {
  uint64_t clusters = 0;
  for (auto [first, last] : runs) clusters += last - first + 1;
  return clusters;
}

// What the tools see of an image: every item's cluster runs and every file's contents.
struct Snapshot {
  std::map<std::string, Runs> Chains;
  std::map<std::string, std::string> Contents;  // files only
  Runs RootChain;                               // FAT32 only; empty on FAT12/16
  std::string Error;
};

Snapshot Take(const std::string& image, const std::vector<fatcheck::Item>& items) {
  Snapshot shot;
  for (const fatcheck::Item& item : items) {
    bool ok = true;
    shot.Chains[item.Path] = fatcheck::Chain(image, item.Path, &ok);
    if (!item.IsDirectory) shot.Contents[item.Path] = fatcheck::Content(image, item.Path, &ok);
    if (!ok) shot.Error += "cannot read " + item.Path + "\n";
  }
  bool rootOk = true;
  Runs root = fatcheck::Chain(image, "", &rootOk);
  if (rootOk) shot.RootChain = root;
  return shot;
}

// Writes a file of reproducible bytes.
bool WriteData(const std::string& path, size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Sets the FAT32 FSInfo next-free hint back to the first cluster, so that mtools fills the holes
// left by deletions (it would otherwise allocate behind its last allocation only).
bool RewindFreeHint(const std::string& image) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t boot[512];
  if (!file.read(reinterpret_cast<char*>(boot), sizeof boot)) return false;
  const bool fat32 = boot[22] == 0 && boot[23] == 0;
  if (!fat32) return true;
  const uint32_t bytesPerSector = boot[11] | boot[12] << 8;
  const uint32_t infoSector = boot[48] | boot[49] << 8;
  const uint8_t hint[4] = {2, 0, 0, 0};
  file.seekp(static_cast<std::streamoff>(infoSector) * bytesPerSector + 492);
  file.write(reinterpret_cast<const char*>(hint), sizeof hint);
  return static_cast<bool>(file);
}

// Runs VantreloCmd in the scratch folder with the given drives and arguments. The program refuses to
// run beside another instance (tests of other programs on this machine may hold it for a moment):
// wait and try again.
fatcheck::CommandResult RunProgram(const fatcheck::ScratchDir& dir, const std::string& drives,
                                   const std::string& arguments) {
  const std::string environment =
      drives.empty() ? "env -u VANTRELO_DRIVES " : "env VANTRELO_DRIVES=" + fatcheck::Quote(drives) + " ";
  const std::string command =
      "cd " + fatcheck::Quote(dir.Path()) + " && " + environment + fatcheck::Quote(VANTRELO_FIXTURE_CMD) + " " + arguments;
  fatcheck::CommandResult ran;
  for (int attempt = 0; attempt < 120; attempt++) {
    ran = fatcheck::Run(command);
    if (ran.Output.find("I am already running") == std::string::npos) break;
    usleep(500000);
  }
  return ran;
}

// VantreloCmd -a 2 on the scratch folder's disk.img.
fatcheck::CommandResult RunDefragmenter(const fatcheck::ScratchDir& dir) {
  return RunProgram(dir, "", "-a 2 -l run.log disk.img");
}

struct ImageCase {
  const char* Name;
  int FatBits;
  // Builds the image in the scratch folder and returns the items to check, or sets the error.
  std::function<std::vector<fatcheck::Item>(const fatcheck::ScratchDir&, const std::string&, std::string*)> Build;
};

std::vector<fatcheck::Item> ByImageMaker(const fatcheck::ScratchDir& dir, const std::string& image, std::string* error,
                                         const std::string& options) {
  const std::string manifest = dir.File("manifest.txt");
  fatcheck::CommandResult made = fatcheck::Run(fatcheck::Quote(MakeImage) + " " + options + " --quiet --manifest " +
                                               fatcheck::Quote(manifest) + " " + fatcheck::Quote(image));
  if (made.Status != 0) *error = "make_image: " + made.Output;
  return fatcheck::ManifestItems(manifest);
}

// mkfs.fat and mtools: files in the root with holes between them, a big file copied into the holes,
// and a folder that grows while other files are written behind it.
std::vector<fatcheck::Item> ByMtools(const fatcheck::ScratchDir& dir, const std::string& image, std::string* error,
                                     const std::string& mkfsOptions, const std::string& kibibytes) {
  const std::string img = fatcheck::Quote(image);
  auto run = [&](const std::string& command) {
    if (!error->empty()) return;
    fatcheck::CommandResult done = fatcheck::Run(command);
    if (done.Status != 0) *error = command + ": " + done.Output;
  };
  auto copy = [&](const std::string& name, size_t size, uint64_t seed) {
    const std::string source = dir.File("data" + std::to_string(seed));
    if (!WriteData(source, size, seed)) *error = "cannot write " + source;
    run("mcopy -i " + img + " " + fatcheck::Quote(source) + " " + fatcheck::Quote("::/" + name));
  };
  run("mkfs.fat -C " + mkfsOptions + " " + img + " " + kibibytes + " >/dev/null");
  run("mmd -i " + img + " ::/FOLDER");
  for (int i = 1; i <= 4; i++) copy("FOLDER/a rather long file name " + std::to_string(i) + ".dat", 700, 100 + i);
  for (int i = 1; i <= 8; i++) copy("PART" + std::to_string(i) + ".BIN", 5000, i);
  for (int i = 5; i <= 12; i++) copy("FOLDER/a rather long file name " + std::to_string(i) + ".dat", 900, 100 + i);
  for (int i = 2; i <= 6; i += 2) run("mdel -i " + img + " ::/PART" + std::to_string(i) + ".BIN");
  if (error->empty() && !RewindFreeHint(image)) *error = "cannot rewrite the free hint";
  copy("BIG.BIN", 40000, 50);
  copy("FOLDER/after.txt", 3000, 51);
  if (!error->empty()) return {};
  return fatcheck::ListedItems(image);
}

const ImageCase Cases[] = {
    {"maker FAT12", 12,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByImageMaker(d, i, e, "--fat 12 --size 2M --seed 3 --files 40 --fragment 0.6");
     }},
    {"maker FAT16", 16,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByImageMaker(d, i, e, "--fat 16 --size 16M --seed 4 --files 80 --fragment 0.7");
     }},
    {"maker FAT32", 32,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByImageMaker(d, i, e, "--fat 32 --size 40M --seed 5 --files 80 --fragment 0.7");
     }},
    {"mtools FAT12", 12,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByMtools(d, i, e, "-F 12 -s 1 -n MT12", "2048");
     }},
    {"mtools FAT16", 16,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByMtools(d, i, e, "-F 16 -s 1 -n MT16", "8192");
     }},
    {"mtools FAT32", 32,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByMtools(d, i, e, "-F 32 -s 1 -n MT32", "40000");
     }},
};

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.Name; }

std::string TestName(const char* name) {
  std::string out = name;
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

// After a run: the volume is consistent, lists the same items, and every item holds as many
// clusters as before and every file the same bytes. Returns what the tools see now.
Snapshot ExpectIntact(const std::string& image, const std::vector<fatcheck::Item>& items, const Snapshot& before,
                      const std::vector<fatcheck::Item>& listedBefore) {
  std::string fsck;
  EXPECT_TRUE(fatcheck::FsckClean(image, &fsck)) << fsck;
  Snapshot after = Take(image, items);
  EXPECT_EQ(after.Error, "");
  const std::vector<fatcheck::Item> listedAfter = fatcheck::ListedItems(image);
  EXPECT_EQ(listedAfter.size(), listedBefore.size());
  for (size_t i = 0; i < listedAfter.size() && i < listedBefore.size(); i++) {
    EXPECT_EQ(listedAfter[i].Path, listedBefore[i].Path);
    EXPECT_EQ(listedAfter[i].IsDirectory, listedBefore[i].IsDirectory);
  }
  for (const fatcheck::Item& item : items) {
    const Runs& runs = after.Chains[item.Path];
    EXPECT_EQ(RunClusters(runs), RunClusters(before.Chains.at(item.Path))) << item.Path;
    if (!item.IsDirectory) {
      EXPECT_TRUE(after.Contents[item.Path] == before.Contents.at(item.Path)) << item.Path << " changed";
    }
  }
  EXPECT_EQ(after.RootChain, before.RootChain);
  return after;
}

class DefragmentImage : public testing::TestWithParam<ImageCase> {};

TEST_P(DefragmentImage, EveryItemEndsInOneRunAndReadsBackUnchanged) {
  const ImageCase& c = GetParam();
  fatcheck::ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string image = dir.File("disk.img");
  std::string error;
  std::vector<fatcheck::Item> items = c.Build(dir, image, &error);
  ASSERT_EQ(error, "");
  ASSERT_GT(items.size(), 5u);

  fatcheck::FatMap map = fatcheck::ReadFatMap(image);
  ASSERT_EQ(map.Bits, c.FatBits);
  Snapshot before = Take(image, items);
  ASSERT_EQ(before.Error, "");
  const std::vector<fatcheck::Item> listedBefore = fatcheck::ListedItems(image);

  // The case must show something: fragmented items, a folder among them, and one gap at or above
  // the directory area that holds them all with room to spare.
  uint64_t fragmented = 0, fragmentedClusters = 0, directoryClusters = 0;
  bool folderFragmented = false;
  for (const fatcheck::Item& item : items) {
    const Runs& runs = before.Chains[item.Path];
    if (item.IsDirectory) directoryClusters += RunClusters(runs);
    if (runs.size() > 1) {
      fragmented++;
      fragmentedClusters += RunClusters(runs);
      folderFragmented = folderFragmented || item.IsDirectory;
    }
  }
  EXPECT_GE(fragmented, 2u);
  EXPECT_TRUE(folderFragmented);
  const uint64_t freeSpaceTop = directoryClusters + map.Clusters / 100;
  // A run that begins below FreeSpaceTop counts from there: the search sees it so.
  uint64_t largest = 0;
  for (uint64_t lcn = freeSpaceTop, run = 0; lcn < map.Clusters; lcn++) {
    run = map.Used[lcn] ? 0 : run + 1;
    if (run > largest) largest = run;
  }
  ASSERT_GT(largest, fragmentedClusters + fragmentedClusters / 4);

  fatcheck::CommandResult ran = RunDefragmenter(dir);
  EXPECT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find("Step 5: Defragment"), std::string::npos) << ran.Output;
  EXPECT_NE(ran.Output.find("- Number of fragmented items: 0"), std::string::npos) << ran.Output;
  EXPECT_EQ(ran.Output.find("Disk is full"), std::string::npos) << ran.Output;

  Snapshot after = ExpectIntact(image, items, before, listedBefore);
  for (const fatcheck::Item& item : items) EXPECT_LE(after.Chains[item.Path].size(), 1u) << item.Path;
}

INSTANTIATE_TEST_SUITE_P(Images, DefragmentImage, testing::ValuesIn(Cases),
                         [](const auto& info) { return TestName(info.param.Name); });

// Nearly full images (about 1 % free in small gaps): no gap holds a fragmented item, so items are
// moved in pieces into the largest gaps. Nothing may be lost on the way.
class DefragmentFullImage : public testing::TestWithParam<ImageCase> {};

TEST_P(DefragmentFullImage, PiecesMoveAndEveryFileReadsBackUnchanged) {
  const ImageCase& c = GetParam();
  fatcheck::ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string image = dir.File("disk.img");
  std::string error;
  std::vector<fatcheck::Item> items = c.Build(dir, image, &error);
  ASSERT_EQ(error, "");
  Snapshot before = Take(image, items);
  ASSERT_EQ(before.Error, "");
  const std::vector<fatcheck::Item> listedBefore = fatcheck::ListedItems(image);

  fatcheck::CommandResult ran = RunDefragmenter(dir);
  EXPECT_EQ(ran.Status, 0) << ran.Output;
  EXPECT_NE(ran.Output.find("Step 5: Defragment"), std::string::npos) << ran.Output;
  Snapshot after = ExpectIntact(image, items, before, listedBefore);
  // Pieces did move: some item lies elsewhere than before.
  bool moved = false;
  for (const fatcheck::Item& item : items) moved = moved || after.Chains[item.Path] != before.Chains[item.Path];
  EXPECT_TRUE(moved);
}

const ImageCase FullCases[] = {
    {"maker FAT12", 12,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByImageMaker(d, i, e, "--fat 12 --size 2M --seed 7 --files 80 --fragment 0.7 --full");
     }},
    {"maker FAT16", 16,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByImageMaker(d, i, e, "--fat 16 --size 16M --seed 7 --files 80 --fragment 0.7 --full");
     }},
    {"maker FAT32", 32,
     [](const fatcheck::ScratchDir& d, const std::string& i, std::string* e) {
       return ByImageMaker(d, i, e, "--fat 32 --size 40M --seed 7 --files 80 --fragment 0.7 --full");
     }},
};

INSTANTIATE_TEST_SUITE_P(Images, DefragmentFullImage, testing::ValuesIn(FullCases),
                         [](const auto& info) { return TestName(info.param.Name); });

// The same step on memory volumes named by VANTRELO_DRIVES: the move the engine plans, as the
// console shows it, and a full disk reported once with its item.
TEST(DefragmentMemoryVolume, MovesAndFullDiskAsTheConsoleShowsThem) {
  struct Case {
    const char* Name;
    const char* Fixture;
    std::vector<std::string> Expected;  // texts that must appear, each once
    std::string Absent;
  };
  const Case cases[] = {
      // FreeSpaceTop is 10 (no directories, 1 % of 1,000 clusters): the first gap from there that
      // holds the 10 clusters begins at 15.
      {"fragmented file",
       "volume clusters=1000\nused 0-9\nfile a.bin extents=10+5,100+5\n",
       {"C:\\a.bin\n  Moving 10 clusters from 10 to 15", "- Number of fragmented items: 0"},
       "Disk is full"},
      {"no free cluster",
       "volume clusters=100\nused 0-9,12-19,22-29,32-39,42-99\nfile a.bin extents=10+2,20+2\n"
       "file b.bin extents=30+2,40+2\n",
       {"C:\\a.bin\n  Disk is full, cannot defragment.", "- Number of fragmented items: 2"},
       "Moving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fatcheck::ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    {
      std::ofstream fixture(dir.File("disk.txt"));
      fixture << c.Fixture;
    }
    fatcheck::CommandResult ran = RunProgram(dir, "C=memory:disk.txt", "-a 2 -d 3 -l run.log C:");
    EXPECT_EQ(ran.Status, 0) << ran.Output;
    for (const std::string& text : c.Expected) {
      const size_t at = ran.Output.find(text);
      EXPECT_NE(at, std::string::npos) << text << "\n" << ran.Output;
      if (at != std::string::npos) {
        EXPECT_EQ(ran.Output.find(text, at + 1), std::string::npos) << text;
      }
    }
    EXPECT_EQ(ran.Output.find(c.Absent), std::string::npos) << ran.Output;
  }
}

}  // namespace
