// SPDX-License-Identifier: GPL-2.0-or-later
// The volume fuzz target's body on NTFS inputs: seeds made with mkntfs and the ntfs-3g driver, a
// fixed set of their mutants and the committed corpus (fuzz/ntfs_corpus, gzip-compressed). Every input
// opens and walks without a write, a memory fault or an inconsistent answer. And the check the
// fuzzing called for: a volume whose files and bitmap disagree opens read-only, its problem named.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/ntfs_seed_image.h"
#include "fuzz/volume_fuzz_input.h"
#include "platform/posix/volumes/ntfs/ntfs_volume.h"
#include "tests/ntfs/ntfs_damage.h"
#include "tests/support/fat_fault.h"

namespace {

struct Seed {
  uint32_t ClusterBytes = 0;
  bool Filled = false;  // the driver wrote the items (FUSE here)
  std::string Image;    // kept for the map check
  std::vector<uint8_t> Input;
};

fatfault::ScratchDir& Scratch() {
  static fatfault::ScratchDir dir;
  return dir;
}

const std::vector<Seed>& Seeds() {
  static const std::vector<Seed> seeds = [] {
    std::vector<Seed> out;
    for (uint32_t cluster : {4096u, 512u}) {
      Seed seed;
      seed.ClusterBytes = cluster;
      seed.Image = Scratch().File("seed-" + std::to_string(cluster) + ".img");
      std::string error;
      std::vector<uint8_t> bytes;
      EXPECT_TRUE(volumefuzz::MakeNtfsSeedImage(seed.Image, 3072, cluster, &seed.Filled, &error)) << error;
      EXPECT_TRUE(fatfault::ReadFileBytes(seed.Image, &bytes));
      seed.Input = volumefuzz::EncodeSparseImage(bytes);
      out.push_back(std::move(seed));
    }
    return out;
  }();
  return seeds;
}

std::vector<uint8_t> ReadCompressed(const std::string& path) {
  std::vector<uint8_t> out;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) return out;
  uint8_t buffer[1 << 16];
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
  gzclose(file);
  return out;
}

TEST(NtfsFuzzReplay, SeedsOpenAndWalkCleanly) {
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE("cluster " + std::to_string(seed.ClusterBytes));
    volumefuzz::FuzzStats stats;
    EXPECT_EQ(volumefuzz::RunVolumeFuzzInput(seed.Input.data(), seed.Input.size(), &stats), 0)
        << (stats.Failure ? stats.Failure : "");
    EXPECT_GE(stats.Volumes, 1u);
    if (seed.Filled) {
      EXPECT_GE(stats.Items, 24u);  // every item the driver wrote (a hard-linked file at least once)
    }
    // The sparse form is what keeps NTFS seeds small: $LogFile and the up-case table fold to fillers.
    EXPECT_LT(seed.Input.size(), 200u << 10);
  }
}

TEST(NtfsFuzzReplay, MutatedSeedsNeverWriteOrAnswerInconsistently) {
  uint64_t state = 0x47f5;
  size_t walked = 0;
  for (const Seed& seed : Seeds()) {
    for (int round = 0; round < 200; ++round) {
      const std::vector<uint8_t> input = volumefuzz::MutateSectors(seed.Input, &state, 8);
      volumefuzz::FuzzStats stats;
      ASSERT_EQ(volumefuzz::RunVolumeFuzzInput(input.data(), input.size(), &stats), 0)
          << "cluster " << seed.ClusterBytes << " round " << round << ": " << (stats.Failure ? stats.Failure : "");
      walked += stats.Items > 0;
    }
  }
  EXPECT_GT(walked, 100u);  // most mutants still reach the walk
}

TEST(NtfsFuzzReplay, TheCommittedCorpusRunsCleanly) {
  size_t inputs = 0, volumes = 0;
  for (const auto& file : std::filesystem::directory_iterator(VANTRELO_NTFS_CORPUS)) {
    const std::vector<uint8_t> input = ReadCompressed(file.path().string());
    ASSERT_FALSE(input.empty()) << file.path();
    volumefuzz::FuzzStats stats;
    EXPECT_EQ(volumefuzz::RunVolumeFuzzInput(input.data(), input.size(), &stats), 0)
        << file.path() << ": " << (stats.Failure ? stats.Failure : "");
    volumes += stats.Volumes;
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
  EXPECT_GT(volumes, 0u);  // some reach the NTFS reader (others are refusals the fuzzer kept)
}

TEST(NtfsMapCheck, AFileOnFreeClustersOrTwoFilesOnOneMakeTheVolumeReadOnlyDamaged) {
  const Seed& seed = Seeds().front();
  if (!seed.Filled) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here";
  for (ntfstest::Damage damage : {ntfstest::Damage::FreeRun, ntfstest::Damage::SharedRun}) {
    SCOPED_TRACE(damage == ntfstest::Damage::FreeRun ? "free run" : "shared run");
    const std::string image = Scratch().File("damaged.img");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(fatfault::ReadFileBytes(seed.Image, &bytes));
    ASSERT_TRUE(fatfault::WriteFileBytes(image, bytes));
    std::string error;
    ASSERT_TRUE(ntfstest::DamageImage(image, damage, &error)) << error;
    ASSERT_TRUE(fatfault::ReadFileBytes(image, &bytes));
    auto shared = std::make_shared<std::vector<uint8_t>>(bytes);
    const posix::OpenedVolume opened =
        posix::ntfs::OpenNtfsVolume(posix::MakeMemoryDevice(shared, 0, shared->size(), false));
    ASSERT_TRUE(opened.Provider) << opened.Error;
    EXPECT_TRUE(opened.Provider->IsReadOnly());
    ASSERT_EQ(opened.Problems.size(), 1u);
    EXPECT_NE(opened.Problems[0].find("bitmap disagree"), std::string::npos) << opened.Problems[0];
    EXPECT_EQ(*shared, bytes);  // nothing written
  }
  // The undamaged seed opens without a problem.
  auto shared = std::make_shared<std::vector<uint8_t>>();
  ASSERT_TRUE(fatfault::ReadFileBytes(seed.Image, shared.get()));
  EXPECT_TRUE(posix::ntfs::OpenNtfsVolume(posix::MakeMemoryDevice(shared, 0, shared->size(), false)).Problems.empty());
}

}  // namespace
