// SPDX-License-Identifier: GPL-2.0-or-later
// Small memory volumes for the engine's tests, built from a table of items and put on a drive letter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/drives.h"
#include "platform/posix/volumes/memory/memory_volume.h"

namespace enginetest {

inline constexpr int64_t Hole = -1;  // the Lcn of a virtual run

// One item of a test volume: runs are {Lcn, length} pairs (Lcn Hole for a virtual run).
struct ItemPlan {
  std::wstring Path;       // below the root
  std::wstring ShortName;  // the 8.3 alias, if any
  bool Directory = false;
  std::vector<std::pair<int64_t, uint64_t>> Runs;
  DWORD Attributes = 0;
  int64_t Size = -1;  // -1: the real clusters in bytes (0 for a directory)
  bool Metafile = false;
  DWORD OpenError = 0;
  DWORD ExtentsError = 0;
};

inline ItemPlan File(std::wstring path, std::vector<std::pair<int64_t, uint64_t>> runs, int64_t size = -1) {
  ItemPlan plan{};
  plan.Path = std::move(path);
  plan.Runs = std::move(runs);
  plan.Size = size;
  return plan;
}

inline ItemPlan Directory(std::wstring path, std::vector<std::pair<int64_t, uint64_t>> runs = {}) {
  ItemPlan plan{};
  plan.Path = std::move(path);
  plan.Directory = true;
  plan.Runs = std::move(runs);
  return plan;
}

inline ItemPlan Metafile(std::wstring path, std::vector<std::pair<int64_t, uint64_t>> runs, int64_t size = -1) {
  ItemPlan plan = File(std::move(path), std::move(runs), size);
  plan.Metafile = true;
  return plan;
}

inline ItemPlan With(ItemPlan plan, DWORD attributes) {
  plan.Attributes |= attributes;
  return plan;
}

inline ItemPlan WithShortName(ItemPlan plan, std::wstring shortName) {
  plan.ShortName = std::move(shortName);
  return plan;
}

inline std::vector<posix::ExtentRun> RunsOf(const std::vector<std::pair<int64_t, uint64_t>>& runs) {
  std::vector<posix::ExtentRun> out;
  uint64_t vcn = 0;
  for (const auto& [lcn, length] : runs) {
    vcn += length;
    out.push_back({vcn, lcn});
  }
  return out;
}

// A volume of the given clusters (4096 bytes each) holding the items, in the order given.
inline std::shared_ptr<posix::MemoryVolume> MakeVolume(uint64_t clusters, const std::vector<ItemPlan>& items) {
  auto volume = std::make_shared<posix::MemoryVolume>(clusters, 512, 4096);
  for (const ItemPlan& plan : items) {
    // Every field is taken from the plan before the item is built: GCC 12 otherwise warns that the
    // plan may be read uninitialized.
    const bool directory = plan.Directory;
    const bool metafile = plan.Metafile;
    const DWORD attributes = plan.Attributes;
    const int64_t size = plan.Size;
    const DWORD openError = plan.OpenError;
    const DWORD extentsError = plan.ExtentsError;
    posix::MemoryItem item{};
    item.Path = plan.Path;
    item.Directory = directory;
    item.Metafile = metafile;
    item.Info.Attributes = attributes;
    item.Info.ShortName = plan.ShortName;
    if (size >= 0) {
      item.Info.Size = static_cast<uint64_t>(size);
      item.SizeGiven = true;
    }
    item.Runs = RunsOf(plan.Runs);
    item.Faults.OpenError = openError;
    item.Faults.ExtentsError = extentsError;
    std::string error;
    EXPECT_TRUE(volume->AddItem(item, &error)) << error;
  }
  return volume;
}

// NTFS data for a volume: the MFT, its zone and its mirror, in clusters of 4096 bytes.
inline void SetNtfs(posix::MemoryVolume* volume, uint64_t mftStart, uint64_t mftClusters, uint64_t zoneStart,
                    uint64_t zoneEnd, uint64_t mirrorStart) {
  NTFS_VOLUME_DATA_BUFFER data{};
  data.BytesPerCluster = 4096;
  data.MftStartLcn.QuadPart = static_cast<LONGLONG>(mftStart);
  data.MftValidDataLength.QuadPart = static_cast<LONGLONG>(mftClusters * 4096);
  data.MftZoneStart.QuadPart = static_cast<LONGLONG>(zoneStart);
  data.MftZoneEnd.QuadPart = static_cast<LONGLONG>(zoneEnd);
  data.Mft2StartLcn.QuadPart = static_cast<LONGLONG>(mirrorStart);
  volume->SetNtfsData(data);
}

// Gives every test an empty machine and leaves one behind.
class HostTest : public testing::Test {
 protected:
  HostTest() { posix::ResetHost(); }
  ~HostTest() override { posix::ResetHost(); }

  static void Mount(wchar_t letter, std::shared_ptr<posix::VolumeProvider> volume, UINT type = DRIVE_FIXED,
                    bool readOnly = false) {
    ASSERT_EQ(posix::AddDrive(letter, type, readOnly, std::move(volume)), 0u) << static_cast<char>(letter);
  }
};

}  // namespace enginetest
