// SPDX-License-Identifier: GPL-2.0-or-later
// The provider's allocation bitmap against the test's own reading of the first FAT on the image,
// after moves (and failed moves), over windows that start and end inside words and bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/fat_fault.h"

namespace {

using fatcheck::RawFat;
using fatfault::ImageItem;
using fatfault::ImageKib;
using fatfault::OpenedImage;
using fatfault::ScratchDir;
using fatfault::StandardItems;
using fatfault::TestImage;

uint32_t BadValue(int fatBits) { return fatBits == 12 ? 0xFF7u : fatBits == 16 ? 0xFFF7u : 0x0FFFFFF7u; }

// Marks a free cluster bad in every FAT copy of the image file.
bool MarkBad(const std::string& path, const RawFat& raw, uint32_t cluster) {
  for (uint32_t copy = 0; copy < raw.FatCount; ++copy) {
    const uint64_t fat = (uint64_t(raw.ReservedSectors) + uint64_t(copy) * raw.SectorsPerFat) * raw.BytesPerSector;
    const uint32_t bad = BadValue(raw.FatBits);
    std::vector<uint8_t> bytes;
    uint64_t at = 0;
    if (raw.FatBits == 12) {
      at = fat + cluster + cluster / 2;
      uint32_t pair = raw.Bytes()[at] | (raw.Bytes()[at + 1] << 8);
      pair = (cluster & 1) ? ((pair & 0x000F) | (bad << 4)) : ((pair & 0xF000) | bad);
      bytes = {uint8_t(pair), uint8_t(pair >> 8)};
    } else if (raw.FatBits == 16) {
      at = fat + uint64_t(cluster) * 2;
      bytes = {uint8_t(bad), uint8_t(bad >> 8)};
    } else {
      at = fat + uint64_t(cluster) * 4;
      bytes = {uint8_t(bad), uint8_t(bad >> 8), uint8_t(bad >> 16), uint8_t(bad >> 24)};
    }
    if (!fatfault::PatchFile(path, at, bytes)) return false;
  }
  return true;
}

// Compares ReadBitmap with the image's first FAT at many windows; "" when they agree.
std::string CompareBitmap(posix::fat::FatVolume& volume, const std::string& path) {
  RawFat raw;
  if (!raw.Load(path)) return "the image cannot be read";
  const uint64_t total = raw.ClusterCount;
  if (volume.TotalClusters() != total) return "cluster counts differ";
  std::vector<uint64_t> starts = {0, 1, 3, 7, 8, 31, 63, 64, 65, 100, 127, 129, 191, 698, 701, 777};
  for (uint64_t back : {200u, 129u, 65u, 64u, 63u, 9u, 1u}) starts.push_back(total - back);
  const uint64_t counts[] = {1, 2, 7, 9, 63, 64, 65, 130, 1001, UINT64_MAX};
  constexpr uint8_t kSentinel = 0xA5;
  for (uint64_t start : starts) {
    for (uint64_t asked : counts) {
      const uint64_t expectedCount = std::min(asked, total - start);
      std::vector<uint8_t> out(static_cast<size_t>((expectedCount + 7) / 8 + 16), kSentinel);
      uint64_t count = asked;
      const std::string where = "start " + std::to_string(start) + ", count " + std::to_string(asked);
      if (volume.ReadBitmap(start, &count, out.data()) != 0) return where + ": failed";
      if (count != expectedCount) return where + ": answered " + std::to_string(count) + " clusters";
      for (uint64_t i = 0; i < count; ++i) {
        const bool used = raw.Entry(static_cast<uint32_t>(start + i + 2)) != 0;
        const bool answered = (out[i / 8] >> (i % 8)) & 1;
        if (used != answered) return where + ": cluster " + std::to_string(start + i + 2) + " differs";
      }
      for (uint64_t i = count; i < (count + 7) / 8 * 8; ++i)
        if ((out[i / 8] >> (i % 8)) & 1) return where + ": a bit past the answer is set";
      for (size_t i = static_cast<size_t>((count + 7) / 8); i < out.size(); ++i)
        if (out[i] != kSentinel) return where + ": a byte past the answer was written";
    }
  }
  uint64_t count = 5;
  uint8_t byte = kSentinel;
  if (volume.ReadBitmap(total, &count, &byte) != 0 || count != 0 || byte != kSentinel)
    return "a start at the end answers clusters";
  return "";
}

struct Step {
  const char* Path;
  uint64_t Vcn;
  uint32_t Count;
  uint32_t Cluster;  // 0: the end of the volume
};

TEST(FatBitmap, FollowsTheFatThroughMoves) {
  // Odd targets and pieces, so that runs start and end inside bytes and words.
  const Step steps[] = {{"D", 0, 1, 701},         {"D/A.BIN", 0, 6, 723}, {"D/S", 0, 1, 745},
                        {"D/S/B.BIN", 1, 2, 767}, {"D", 0, 1, 783},       {"D/A.BIN", 2, 2, 805},
                        {"G.BIN", 3, 5, 0},       {"F.BIN", 1, 7, 639},   {"G.BIN", 0, 10, 650}};
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE(bits);
    ScratchDir scratch;
    TestImage image;
    std::string error;
    ASSERT_TRUE(image.Build(scratch.File("v.img"), bits, ImageKib(bits), 1, StandardItems(), &error)) << error;
    RawFat fresh;
    ASSERT_TRUE(fresh.Load(image.Path()));
    // A bad cluster counts as used; one sits inside the words the moves touch.
    const uint32_t bad = fresh.FreeRun(730, 1);
    ASSERT_NE(bad, 0u);
    ASSERT_TRUE(MarkBad(image.Path(), fresh, bad));
    OpenedImage opened;
    ASSERT_TRUE(fatfault::OpenForMoves(image.Path(), &opened)) << opened.Error;
    auto& volume = *opened.Volume;
    EXPECT_EQ(CompareBitmap(volume, image.Path()), "") << "after the open";
    for (const Step& step : steps) {
      SCOPED_TRACE(step.Path);
      RawFat raw;
      ASSERT_TRUE(raw.Load(image.Path()));
      const uint32_t target = step.Cluster ? step.Cluster : raw.ClusterCount + 2 - step.Count;
      ASSERT_EQ(raw.FreeRun(target, step.Count), target) << "the fixture leaves no room at " << target;
      const posix::NodeId node = fatfault::NodeAt(volume, fatfault::ProviderPath(step.Path));
      ASSERT_NE(node, UINT64_MAX);
      ASSERT_EQ(volume.Move(node, step.Vcn, target - 2, step.Count), 0u);
      EXPECT_EQ(CompareBitmap(volume, image.Path()), "");
    }
    // A target holding the bad cluster is refused, and the bitmap is unchanged.
    const posix::NodeId f = fatfault::NodeAt(volume, L"\\F.BIN");
    EXPECT_EQ(volume.Move(f, 0, bad - 2, 1), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(CompareBitmap(volume, image.Path()), "");
  }
}

// A write that fails mid-move leaves the in-memory FAT where the first copy on the image is; the
// bitmap must have followed every step of that, including what was given back.
TEST(FatBitmap, MatchesTheImageAfterAnyFailedWrite) {
  for (int bits : {12, 32}) {
    SCOPED_TRACE(bits);
    ScratchDir scratch;
    TestImage image;
    std::string error;
    ASSERT_TRUE(image.Build(scratch.File("v.img"), bits, ImageKib(bits), 1, StandardItems(), &error)) << error;
    const std::string work = scratch.File("work.img");
    // The middle of D/A.BIN to an odd place: allocation, relink and release all write the FAT.
    auto moveOn = [](OpenedImage& opened) {
      const posix::NodeId node = fatfault::NodeAt(*opened.Volume, L"\\D\\A.BIN");
      return opened.Volume->Move(node, 1, 713 - 2, 3);
    };
    uint64_t writes = 0;
    {
      ASSERT_TRUE(fatfault::CopySparse(image.Path(), work));
      OpenedImage opened;
      ASSERT_TRUE(fatfault::OpenForMoves(work, &opened)) << opened.Error;
      ASSERT_EQ(moveOn(opened), 0u);
      writes = opened.Device->WritesDone();
    }
    ASSERT_GE(writes, 4u);
    for (uint64_t k = 1; k <= writes; ++k) {
      SCOPED_TRACE("write " + std::to_string(k) + " fails");
      ASSERT_TRUE(fatfault::CopySparse(image.Path(), work));
      OpenedImage opened;
      ASSERT_TRUE(fatfault::OpenForMoves(work, &opened)) << opened.Error;
      fatfault::FailWrite(*opened.Device, k, ERROR_IO_DEVICE);
      EXPECT_EQ(moveOn(opened), static_cast<DWORD>(ERROR_IO_DEVICE));
      EXPECT_EQ(CompareBitmap(*opened.Volume, work), "");
    }
  }
}

}  // namespace
