// SPDX-License-Identifier: GPL-2.0-or-later
// The gap search against a cluster-by-cluster reference, on volumes that hold only a bitmap.
#include "engine/gap_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/front_end.h"
#include "engine/messages.h"
#include "platform/posix/drives.h"
#include "platform/posix/volume_provider.h"
#include "tests/support/bitmap_volume.h"
#include "tests/support/engine_words.h"
#include "tests/support/recording_hooks.h"
#include "tests/support/reference_gap_search.h"

namespace {

using testsupport::Answer;
using testsupport::BitmapVolume;
using testsupport::ReferenceSearchGap;

class GapSearchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (state_.VolumeDeviceHandle) CloseHandle(state_.VolumeDeviceHandle);
    posix::ResetHost();
  }

  // Installs the volume as C: and opens it as the engine does.
  void Mount(std::shared_ptr<BitmapVolume> volume) {
    if (state_.VolumeDeviceHandle) CloseHandle(state_.VolumeDeviceHandle);
    posix::ResetHost();
    volume_ = volume;
    ASSERT_EQ(posix::AddDrive(L'C', DRIVE_FIXED, false, volume), 0u);
    HANDLE handle =
        CreateFileW(L"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    state_ = DefragState{};
    state_.VolumeDeviceHandle = handle;
    state_.TotalClusters = volume->TotalClusters();
  }

  // A 100-cluster volume, all in use but the given free runs.
  void MountSmall(std::initializer_list<std::pair<uint64_t, uint64_t>> freeRuns, uint64_t clusters = 100) {
    auto volume = std::make_shared<BitmapVolume>(clusters);
    volume->SetUsed(0, clusters);
    for (auto [begin, end] : freeRuns) volume->SetUsed(begin, end, false);
    Mount(volume);
  }

  Answer Search(uint64_t from, uint64_t needed, int requireFit) {
    Answer a;
    a.Start = a.End = 0xDEAD;
    a.Result = SearchGap(&state_, from, needed, requireFit, &a.Start, &a.End);
    return a;
  }

  std::vector<std::string> GapLines() const {
    std::vector<std::string> lines;
    for (const std::string& text : hooks_.MessageTexts(6)) {
      if (text.rfind("Gap found:", 0) == 0) lines.push_back(text);
    }
    return lines;
  }

  testsupport::EngineWords words_{1};
  DefragState state_{};
  std::shared_ptr<BitmapVolume> volume_;
  testsupport::RecordingHooks hooks_;
};

struct SearchCase {
  const char* Name;
  uint64_t From;
  uint64_t Needed;
  int RequireFit;
  Answer Expected;
};

TEST_F(GapSearchTest, HundredClusterVolumeWithTwoGaps) {
  const SearchCase cases[] = {
      {"first gap that fits", 0, 5, 1, {1, 10, 20}},
      {"run cut by the start is too small", 16, 5, 1, {1, 50, 60}},
      {"run cut by the start is big enough", 16, 4, 1, {1, 16, 20}},
      {"nothing fits", 0, 15, 1, {0, 0xDEAD, 0xDEAD}},
      {"biggest of two equal gaps is the lower", 0, 15, 0, {1, 10, 20}},
      {"zero accepts the next gap", 20, 0, 1, {1, 50, 60}},
      {"start inside a used run", 30, 10, 1, {1, 50, 60}},
      {"after the last gap", 60, 1, 1, {0, 0xDEAD, 0xDEAD}},
      // The request is answered from 56: the tail 56..59 of the run 50..59 is seen and is the biggest.
      {"after the last gap, the lowered start's tail", 60, 1, 0, {1, 56, 60}},
      {"after the last gap, biggest is none", 64, 1, 0, {0, 0xDEAD, 0xDEAD}},
      {"start at the last cluster", 99, 0, 0, {0, 0xDEAD, 0xDEAD}},
  };
  MountSmall({{10, 20}, {50, 60}});
  for (const SearchCase& c : cases) {
    EXPECT_EQ(Search(c.From, c.Needed, c.RequireFit), c.Expected) << c.Name;
  }
}

TEST_F(GapSearchTest, ExcludedZonesCountAsUsed) {
  const SearchCase cases[] = {
      {"gap behind the zone", 24, 5, 1, {1, 55, 60}},
      {"gap shortened by the zone is too small", 24, 6, 1, {0, 0xDEAD, 0xDEAD}},
      {"biggest gap with the zone", 24, 6, 0, {1, 55, 60}},
      {"gap before the zone untouched", 0, 10, 1, {1, 10, 20}},
  };
  MountSmall({{10, 20}, {50, 60}});
  state_.Excludes[1] = ExcludeZone{50, 55};
  for (const SearchCase& c : cases) {
    EXPECT_EQ(Search(c.From, c.Needed, c.RequireFit), c.Expected) << c.Name;
  }
  // A zone that covers a whole gap, one that splits it, and an empty zone that must not count.
  state_.Excludes[0] = ExcludeZone{8, 22};
  state_.Excludes[1] = ExcludeZone{53, 54};
  state_.Excludes[2] = ExcludeZone{57, 57};
  EXPECT_EQ(Search(0, 1, 1), (Answer{1, 50, 53}));
  EXPECT_EQ(Search(0, 4, 1), (Answer{1, 54, 60}));
}

TEST_F(GapSearchTest, LastClustersOfTheVolumeAreScanned) {
  MountSmall({{90, 100}});
  EXPECT_EQ(Search(64, 10, 1), (Answer{1, 90, 100}));
  MountSmall({{96, 99}}, 99);  // the volume ends inside a bitmap byte
  EXPECT_EQ(Search(0, 3, 1), (Answer{1, 96, 99}));
  EXPECT_EQ(Search(0, 4, 1), (Answer{0, 0xDEAD, 0xDEAD}));
}

TEST_F(GapSearchTest, LoweredStartShowsTheTrueBeginOfARun) {
  // The request at 13 is answered from 8: the run 10..20 is seen whole, so it does not qualify,
  // but it can still be the biggest gap.
  MountSmall({{10, 20}, {40, 43}});
  EXPECT_EQ(Search(13, 3, 1), (Answer{1, 40, 43}));
  EXPECT_EQ(Search(13, 5, 0), (Answer{1, 10, 20}));
  EXPECT_EQ(Search(13, 5, 1), (Answer{0, 0xDEAD, 0xDEAD}));
  // From 16 the answer starts at 16 itself: the run is seen as beginning there.
  EXPECT_EQ(Search(16, 3, 1), (Answer{1, 16, 20}));
}

TEST_F(GapSearchTest, FromAtTheEndReadsNothing) {
  MountSmall({{10, 20}});
  EXPECT_EQ(Search(100, 0, 0), (Answer{0, 0xDEAD, 0xDEAD}));
  EXPECT_EQ(Search(~0ULL, 0, 0), (Answer{0, 0xDEAD, 0xDEAD}));
  EXPECT_EQ(volume_->Reads, 0);
}

TEST_F(GapSearchTest, AbsentGapEndLeavesOnlyTheStart) {
  MountSmall({{10, 20}});
  uint64_t start = 0;
  ASSERT_EQ(SearchGap(&state_, 0, 1, 1, &start, nullptr), 1);
  EXPECT_EQ(start, 10u);
}

TEST_F(GapSearchTest, FailingBitmapReadIsReportedAtLevelOne) {
  MountSmall({{10, 20}});
  volume_->FailWith = ERROR_NOT_READY;
  const std::string expected = "ERROR: could not get volume bitmap: " + SystemErrorText(ERROR_NOT_READY);
  for (int level : {0, 1, 6}) {
    hooks_.Clear();
    DebugLevel = level;
    EXPECT_EQ(Search(0, 1, 0), (Answer{0, 0xDEAD, 0xDEAD})) << level;
    if (level == 0) {
      EXPECT_TRUE(hooks_.Messages.empty());
    } else {
      ASSERT_EQ(hooks_.Messages.size(), 1u) << level;
      EXPECT_EQ(hooks_.MessageTexts(1), std::vector<std::string>{expected});
      EXPECT_FALSE(hooks_.Messages[0].HasItem);
    }
  }
}

// A read that fails after some answers ends the search with nothing, even when a gap was seen.
TEST_F(GapSearchTest, BitmapReadFailingMidwayGivesNothing) {
  auto volume = std::make_shared<BitmapVolume>(600000);
  volume->SetUsed(0, 600000);
  volume->SetUsed(1000, 1100, false);
  volume->FailWith = ERROR_READ_FAULT;
  volume->FailAfterReads = 1;
  Mount(volume);
  EXPECT_EQ(Search(0, 200, 0), (Answer{0, 0xDEAD, 0xDEAD}));
  EXPECT_EQ(volume_->Reads, 2);
  EXPECT_EQ(hooks_.MessageTexts(1),
            std::vector<std::string>{"ERROR: could not get volume bitmap: " + SystemErrorText(ERROR_READ_FAULT)});
  // A gap found in the first answer is delivered before the failing read is made.
  volume_->Reads = 0;
  EXPECT_EQ(Search(0, 100, 1), (Answer{1, 1000, 1100}));
  EXPECT_EQ(volume_->Reads, 1);
}

TEST_F(GapSearchTest, GapLinesOnlyFromLevelSix) {
  MountSmall({{10, 20}, {30, 32}, {50, 60}});
  DebugLevel = 5;
  EXPECT_EQ(Search(0, 5, 1), (Answer{1, 10, 20}));
  EXPECT_TRUE(GapLines().empty());
  DebugLevel = 6;
  // Answered from 16, so the tail of the first run is seen (and logged) as a gap of its own.
  EXPECT_EQ(Search(21, 5, 1), (Answer{1, 50, 60}));
  EXPECT_EQ(GapLines(), (std::vector<std::string>{"Gap found: LCN=16, Size=4", "Gap found: LCN=30, Size=2",
                                                  "Gap found: LCN=50, Size=10"}));
  hooks_.Clear();
  // Without a fit every gap is passed over and logged, then the biggest delivered.
  EXPECT_EQ(Search(0, 50, 0), (Answer{1, 10, 20}));
  EXPECT_EQ(GapLines().size(), 3u);
}

TEST_F(GapSearchTest, GapAcrossTheAnswerBoundaryIsOneGap) {
  const uint64_t clusters = 600000;
  for (uint64_t chunk : {0ULL, 1000ULL, 8ULL, 13ULL}) {
    auto volume = std::make_shared<BitmapVolume>(clusters);
    volume->SetUsed(0, clusters);
    volume->SetUsed(262000, 262300, false);
    volume->SetUsed(524200, 524400, false);
    volume->ChunkClusters = chunk;
    Mount(volume);
    EXPECT_EQ(Search(0, 300, 1), (Answer{1, 262000, 262300})) << chunk;
    EXPECT_EQ(Search(0, 301, 0), (Answer{1, 262000, 262300})) << chunk;
    EXPECT_EQ(Search(262001, 150, 1), (Answer{1, 524200, 524400})) << chunk;
  }
}

TEST_F(GapSearchTest, WholeVolumeFreeIsOneGap) {
  auto volume = std::make_shared<BitmapVolume>(700001);
  Mount(volume);
  EXPECT_EQ(Search(0, 700001, 1), (Answer{1, 0, 700001}));
  // The request is lowered to 0, so the run begins below From: it qualifies only as the biggest.
  EXPECT_EQ(Search(5, 1, 1), (Answer{0, 0xDEAD, 0xDEAD}));
  EXPECT_EQ(Search(5, 1, 0), (Answer{1, 0, 700001}));
  EXPECT_EQ(Search(8, 1, 1), (Answer{1, 8, 700001}));
}

// Once a gap of one cluster less has been seen, a gap of exactly the size that still matters must be
// found wherever it lies: at every offset in a word, and across the boundary of eight-word blocks
// (cluster 6144) by any share. It must be found whether it qualifies or only becomes the biggest.
TEST_F(GapSearchTest, GapOfTheSmallestSizeThatMattersIsFoundAnywhere) {
  for (uint64_t size : {2ULL, 14ULL, 15ULL, 16ULL, 30ULL, 31ULL, 32ULL, 62ULL, 63ULL, 64ULL, 65ULL, 127ULL, 200ULL}) {
    for (uint64_t target = 6144 - size; target < 6144 + 64; target++) {
      auto volume = std::make_shared<BitmapVolume>(12288);
      volume->SetUsed(0, 12288);
      volume->SetUsed(100, 100 + size - 1, false);
      // Small gaps in between that never matter, some of them covering whole lanes.
      for (uint64_t lcn = 300; lcn + 16 < 6144 - size; lcn += 37)
        volume->SetUsed(lcn, lcn + 1 + lcn % std::min<uint64_t>(16, size - 1), false);
      volume->SetUsed(target, target + size, false);
      Mount(volume);
      const Answer expected{1, target, target + size};
      EXPECT_EQ(Search(0, size, 1), expected) << "size " << size << " at " << target;
      EXPECT_EQ(Search(0, 10000, 0), expected) << "size " << size << " at " << target;
      EXPECT_EQ(ReferenceSearchGap(&state_, 0, size, 1), expected);
    }
  }
}

// Random volumes of runs of assorted lengths; both searches must agree on every answer and, at
// level 6, on every gap they pass over.
TEST_F(GapSearchTest, AgreesWithTheReferenceOnRandomVolumes) {
  std::mt19937_64 random(20261222);
  for (int round = 0; round < 160; round++) {
    uint64_t clusters = 1 + random() % (round % 4 == 0 ? 700000 : 3000);
    auto volume = std::make_shared<BitmapVolume>(clusters);
    // Mean run lengths from single clusters to thousands.
    uint64_t meanRun = 1ULL << (random() % 13);
    bool used = random() & 1;
    for (uint64_t lcn = 0; lcn < clusters;) {
      uint64_t length = 1 + random() % (2 * meanRun);
      uint64_t end = std::min(clusters, lcn + length);
      if (used) volume->SetUsed(lcn, end);
      lcn = end;
      used = !used;
    }
    if (round % 5 == 1) volume->ChunkClusters = 1 + random() % 300;
    Mount(volume);
    for (ExcludeZone& zone : state_.Excludes) {
      zone = ExcludeZone{0, 0};
      if (random() % 2) {
        uint64_t start = random() % (clusters + 10);
        zone = ExcludeZone{start, start + random() % (clusters / 4 + 2)};
        if (random() % 8 == 0) std::swap(zone.Start, zone.End);  // an empty zone
      }
    }
    bool logGaps = clusters < 5000;
    DebugLevel = logGaps ? 6 : 1;
    for (int query = 0; query < 24; query++) {
      uint64_t from = random() % (clusters + 2);
      if (query % 6 == 0) from &= ~7ULL;
      uint64_t needed = query % 5 == 0 ? 0 : random() % (2 * meanRun + 2);
      int requireFit = static_cast<int>(random() & 1);
      hooks_.Clear();
      Answer expected = ReferenceSearchGap(&state_, from, needed, requireFit);
      std::vector<std::string> expectedLines = GapLines();
      hooks_.Clear();
      Answer got = Search(from, needed, requireFit);
      if (expected.Result == 0) expected.Start = expected.End = 0xDEAD;
      ASSERT_EQ(got, expected) << "round " << round << " clusters " << clusters << " from " << from << " needed "
                               << needed << " fit " << requireFit;
      if (logGaps) {
        ASSERT_EQ(GapLines(), expectedLines) << "round " << round;
      }
    }
  }
}

}  // namespace
