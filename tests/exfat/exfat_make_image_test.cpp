// SPDX-License-Identifier: GPL-2.0-or-later
// exFAT images from the image maker: fsck.exfat finds them clean, exfat-fuse reads every file as the
// manifest says, the report's rows match the manifest, and a full optimization keeps every file.
#include <gtest/gtest.h>

#include <map>

#include "tests/exfat/exfat_test_support.h"
#include "tests/support/image_manifest.h"

namespace {

using exfatcheck::RawExfat;
using exfattest::Row;
using fatfault::Quote;

// The manifest's lines by path.
std::map<std::string, fatcheck::ManifestLine> ReadManifest(const std::string& path) {
  std::map<std::string, fatcheck::ManifestLine> entries;
  // Should a path occur twice, its last line wins.
  for (const fatcheck::ManifestLine& line : fatcheck::ReadManifest(path)) entries[line.Path] = line;
  return entries;
}

// FNV-1a with 64 bits: xor the byte in, then multiply, wrapping on overflow. It has to match the
// hash in the manifest, and no bytes at all give the start value.
uint64_t Fnv(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  return hash;
}

struct MakerCase {
  const char* Name;
  // Goes into the command line unquoted, so the shell splits it into separate options.
  const char* Options;
  bool Optimize;  // read every file back and optimize (too slow for the GiB image)
  bool Room;      // room enough to defragment every file (not so on a nearly full volume)
};

class ExfatImageMaker : public ::testing::TestWithParam<MakerCase> {};

// Checks the image against its manifest first, then the analysis report against counts from the
// manifest, and last the optimized image against the files read before.
TEST_P(ExfatImageMaker, ImagesAreSoundAndSurviveFullOptimization) {
  SKIP_WITHOUT_FUSE();
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img"), manifest = dir.File("m.txt");
  const fatfault::CommandResult made =
      fatfault::RunCommand(std::string(VANTRELO_BINARY_DIR) + "/tools/make_image --quiet --exfat " +
                           GetParam().Options + " --manifest " + Quote(manifest) + " " + Quote(image));
  ASSERT_EQ(made.Status, 0) << made.Output;
  EXPECT_TRUE(exfatcheck::Fsck(image, false).Clean());
  const std::map<std::string, fatcheck::ManifestLine> entries = ReadManifest(manifest);
  std::map<std::string, std::vector<uint8_t>> files;
  std::string error;
  // Without Optimize the map stays empty, and the contents are not compared with the manifest.
  if (GetParam().Optimize) {
    ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &files, &error)) << error;
  }
  uint64_t fileCount = 0, fragmented = 0, folders = 0;
  for (const auto& [path, entry] : entries) {
    if (entry.IsDirectory) {
      ++folders;
      // Fragmented folders count too, because the report's row covers items of both sorts.
      fragmented += entry.Fragments > 1;
      continue;
    }
    if (GetParam().Optimize) {
      ASSERT_TRUE(files.count(path)) << path;
      EXPECT_EQ(files[path].size(), entry.Size) << path;
      EXPECT_EQ(Fnv(files[path]), entry.Hash) << path;
    }
    // Empty files are left out of the expected count, which the report's number of analyzed files
    // must equal.
    fileCount += entry.Size > 0;
    fragmented += entry.Fragments > 1;
  }
  if (GetParam().Optimize) {
    // Each file of the manifest was found above, so equal counts mean that the image holds no
    // others.
    EXPECT_EQ(files.size(), entries.size() - folders);
  }
  // An image without fragments would let the optimization pass without doing anything.
  EXPECT_GT(fragmented, 0u);

  const std::string analysis = exfattest::RunCmd("-a 1 " + Quote(image));
  EXPECT_EQ(Row(analysis, "Number of files analyzed"), static_cast<long long>(fileCount)) << analysis;
  EXPECT_EQ(Row(analysis, "Number of directories analyzed"), static_cast<long long>(folders)) << analysis;
  EXPECT_EQ(Row(analysis, "Number of fragmented items"), static_cast<long long>(fragmented)) << analysis;
  if (!GetParam().Optimize) return;

  const std::string out = exfattest::RunCmd("-a 4 " + Quote(image));
  if (GetParam().Room) {
    EXPECT_EQ(Row(out, "Number of fragmented items"), 0) << out;
  } else {
    // A nearly full volume may keep fragments, but must not end up with more than it had.
    EXPECT_LE(Row(out, "Number of fragmented items"), static_cast<long long>(fragmented)) << out;
  }
  EXPECT_TRUE(exfatcheck::Fsck(image, false).Clean());
  std::map<std::string, std::vector<uint8_t>> after;
  ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &after, &error)) << error;
  EXPECT_TRUE(after == files);
  RawExfat raw;
  ASSERT_TRUE(raw.Load(image));
  EXPECT_TRUE(raw.Leaked().empty());
  for (const exfatcheck::RawItem& item : raw.Items) {
    // Reads the fragments from the image itself, independent of what the program reported.
    if (GetParam().Room) {
      EXPECT_LE(item.Fragments(), 1u) << item.Path;
    }
  }
}

// Room matters only when Optimize is set, so its value for SparseGiB is never read.
INSTANTIATE_TEST_SUITE_P(
    Options, ExfatImageMaker,
    ::testing::Values(
        MakerCase{"Small4K", "--size 8M --files 60 --fragment 0.5 --seed 3", true, true},
        MakerCase{"Deep32K", "--size 96M --files 300 --dirs 40 --fragment 0.4 --cluster 32768 --seed 4", true, true},
        MakerCase{"NearlyFull128K", "--size 256M --files 120 --cluster 131072 --full --seed 5", true, false},
        MakerCase{"SparseGiB", "--size 3G --files 2000 --no-content --seed 6", false, false}),
    [](const ::testing::TestParamInfo<MakerCase>& info) { return std::string(info.param.Name); });

}  // namespace
