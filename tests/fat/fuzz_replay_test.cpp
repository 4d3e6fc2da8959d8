// SPDX-License-Identifier: GPL-2.0-or-later
// The FAT fuzz target's corpus replayed, plus fresh seeds from the image maker and mkfs.fat and a
// fixed set of their mutations: every input must open, validate and walk without a write or an
// inconsistent answer (and, under the sanitizers, without a memory fault).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/volume_fuzz_input.h"
#include "tests/fat/fat_test_support.h"

namespace {

using fattest::Quote;
using fattest::RunTool;

std::vector<uint8_t> MadeSeed(const std::string& options) {
  fattest::TempDir dir;
  const std::string image = dir / "seed.img";
  const auto made = RunTool(fattest::MakeImageTool() + " --quiet --no-content " + options + " " + Quote(image));
  EXPECT_EQ(made.Status, 0) << options << ": " << made.Output;
  return volumefuzz::EncodeSparseImage(fattest::ReadBytes(image));
}

std::vector<uint8_t> MkfsSeed(int bits, int sizeKiB) {
  fattest::TempDir dir;
  const std::string image = dir / "seed.img";
  EXPECT_EQ(RunTool("mkfs.fat -F " + std::to_string(bits) + " -s 1 -C " + Quote(image) + " " + std::to_string(sizeKiB))
                .Status,
            0);
  fattest::WriteBytes(dir / "src", std::vector<uint8_t>(2000, 'q'));
  EXPECT_EQ(RunTool("mmd -i " + Quote(image) + " ::/Sub && mcopy -i " + Quote(image) + " " + Quote(dir / "src") +
                    " '::/Sub/A long name.txt'")
                .Status,
            0);
  return volumefuzz::EncodeSparseImage(fattest::ReadBytes(image));
}

const std::vector<std::vector<uint8_t>>& Seeds() {
  static const std::vector<std::vector<uint8_t>> seeds = {
      MadeSeed("--fat 12 --size 128K --files 12 --seed 1"),
      MadeSeed("--fat 12 --size 1M --files 40 --fragment 0.8 --seed 2 --bad 3"),
      MadeSeed("--fat 16 --size 3M --files 30 --cluster 512 --seed 3"),
      MadeSeed("--fat 32 --size 34M --files 30 --cluster 512 --seed 4"),
      MadeSeed("--fat 16 --size 10M --mbr 2 --files 20 --cluster 512 --seed 5"),
      MkfsSeed(12, 1440),
      MkfsSeed(32, 34000),
  };
  return seeds;
}

TEST(FuzzReplay, SeedsOpenAndWalkCleanly) {
  for (size_t i = 0; i < Seeds().size(); ++i) {
    SCOPED_TRACE("seed " + std::to_string(i));
    const auto& seed = Seeds()[i];
    volumefuzz::FuzzStats stats;
    EXPECT_EQ(volumefuzz::RunVolumeFuzzInput(seed.data(), seed.size(), &stats), 0);
    // The seeds reach the directory walk, at full size and again cut short.
    EXPECT_GE(stats.Volumes, 2u);
    EXPECT_GE(stats.Items, 4u);
  }
}

TEST(FuzzReplay, TheCommittedCorpusRunsCleanly) {
  size_t inputs = 0;
  std::error_code error;
  for (const auto& file : std::filesystem::directory_iterator(VANTRELO_FUZZ_CORPUS, error)) {
    if (!file.is_regular_file()) continue;
    const std::vector<uint8_t> input = fattest::ReadBytes(file.path().string());
    EXPECT_EQ(volumefuzz::RunVolumeFuzzInput(input.data(), input.size()), 0) << file.path();
    ++inputs;
  }
  EXPECT_FALSE(error) << VANTRELO_FUZZ_CORPUS << ": " << error.message();
  EXPECT_GT(inputs, 0u);
}

// A fixed, seeded set of byte changes inside the sectors the seeds give (boot sector, FATs, folders).
TEST(FuzzReplay, MutatedSeedsNeverWriteOrAnswerInconsistently) {
  uint64_t state = 0x5eed;
  size_t walked = 0;
  for (size_t i = 0; i < Seeds().size(); ++i) {
    for (int round = 0; round < 150; ++round) {
      const std::vector<uint8_t> input = volumefuzz::MutateSectors(Seeds()[i], &state, 8);
      volumefuzz::FuzzStats stats;
      ASSERT_EQ(volumefuzz::RunVolumeFuzzInput(input.data(), input.size(), &stats), 0)
          << "seed " << i << " round " << round << ": " << (stats.Failure ? stats.Failure : "");
      walked += stats.Items > 0;
    }
  }
  EXPECT_GT(walked, 100u);  // most mutants still reach the walk
}

}  // namespace
