// SPDX-License-Identifier: GPL-2.0-or-later
// The fuzz target's body on exFAT inputs: a seed written by exfat-fuse, seeded byte changes of it,
// and the committed corpus inputs that hold exFAT volumes.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/volume_fuzz_input.h"
#include "tests/exfat/exfat_test_support.h"

namespace {

using exfatcheck::WriteStep;

// Feeds exFAT images to the fuzz target's function, which returns 0 when an input passes, and uses
// its counters to prove that the inputs got as far as volumes and items. The seed is built once,
// encoded as fuzz input and shared by the first two tests; it is empty if building failed, which
// they assert against. The corpus test reads its inputs from files and needs no exfat-fuse.
const std::vector<uint8_t>& Seed() {
  static const std::vector<uint8_t> seed = [] {
    fatfault::ScratchDir dir;
    const std::string image = dir.File("seed.img");
    std::string error;
    std::vector<uint8_t> bytes;
    if (!exfatcheck::BuildImage(image, 8, 4,
                                {{WriteStep::Dir, "d"},
                                 {WriteStep::Dir, "d/Ünïcode 日本"},
                                 {WriteStep::Append, "a.txt", 10},
                                 {WriteStep::Append, "d/b.txt", 10},
                                 {WriteStep::Append, "a.txt", 4096},
                                 {WriteStep::Append, "d/Ünïcode 日本/c.txt", 10},
                                 {WriteStep::Append, "d/b.txt", 4096}},
                                1, &error) ||
        !fatfault::ReadFileBytes(image, &bytes))
      return std::vector<uint8_t>();
    return volumefuzz::EncodeSparseImage(bytes);
  }();
  return seed;
}

TEST(ExfatFuzzReplay, ASeedOpensAndWalksCleanly) {
  SKIP_WITHOUT_FUSE();
  ASSERT_FALSE(Seed().empty());
  volumefuzz::FuzzStats stats;
  EXPECT_EQ(volumefuzz::RunVolumeFuzzInput(Seed().data(), Seed().size(), &stats), 0);
  EXPECT_GE(stats.Volumes, 1u);
  // The seed holds two folders and three files, five items in all.
  EXPECT_GE(stats.Items, 5u);
}

TEST(ExfatFuzzReplay, MutatedSeedsNeverWriteOrAnswerInconsistently) {
  SKIP_WITHOUT_FUSE();
  const std::vector<uint8_t>& seed = Seed();
  ASSERT_FALSE(seed.empty());
  // A fixed start value, advanced by each call, makes every run try the same 400 inputs, so a
  // reported round can be repeated.
  uint64_t state = 0xe7fa;
  size_t walked = 0;
  for (int round = 0; round < 400; ++round) {
    // Each mutant starts from the seed again, so changes do not pile up over the rounds.
    const std::vector<uint8_t> input = volumefuzz::MutateSectors(seed, &state, 6);
    volumefuzz::FuzzStats stats;
    ASSERT_EQ(volumefuzz::RunVolumeFuzzInput(input.data(), input.size(), &stats), 0)
        << "round " << round << ": " << (stats.Failure ? stats.Failure : "");
    walked += stats.Items > 0;
  }
  // Asks for more than a quarter of the rounds; otherwise the test could pass on inputs that are
  // all rejected early.
  EXPECT_GT(walked, 100u);  // most mutants still reach the walk
}

TEST(ExfatFuzzReplay, TheCorpusReachesTheExfatReader) {
  size_t volumes = 0, inputs = 0;
  for (const auto& file : std::filesystem::directory_iterator(VANTRELO_FUZZ_CORPUS)) {
    // Matches only names that begin with this prefix.
    if (file.path().filename().string().rfind("found-exfat-", 0) != 0) continue;
    std::vector<uint8_t> input;
    ASSERT_TRUE(fatfault::ReadFileBytes(file.path().string(), &input));
    volumefuzz::FuzzStats stats;
    EXPECT_EQ(volumefuzz::RunVolumeFuzzInput(input.data(), input.size(), &stats), 0) << file.path();
    volumes += stats.Volumes;
    ++inputs;
  }
  // Without this, a corpus folder with no matching file would pass unnoticed.
  EXPECT_GT(inputs, 0u);
  EXPECT_GT(volumes, 0u);
}

}  // namespace
