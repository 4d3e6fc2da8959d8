// Small memory volumes for the engine's tests, built from a table of items and put on a drive letter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/host.h"
#include "platform/posix/volumes/memory/memory_volume.h"

namespace enginetest {

inline constexpr int64_t Hole = -1;  // the Lcn of a virtual run

// One item of a test volume: runs are {Lcn, length} pairs (Lcn Hole for a virtual run).
struct ItemSpec {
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

inline ItemSpec File(std::wstring path, std::vector<std::pair<int64_t, uint64_t>> runs, int64_t size = -1) {
  ItemSpec spec{};
  spec.Path = std::move(path);
  spec.Runs = std::move(runs);
  spec.Size = size;
  return spec;
}

inline ItemSpec Directory(std::wstring path, std::vector<std::pair<int64_t, uint64_t>> runs = {}) {
  ItemSpec spec{};
  spec.Path = std::move(path);
  spec.Directory = true;
  spec.Runs = std::move(runs);
  return spec;
}

inline ItemSpec Metafile(std::wstring path, std::vector<std::pair<int64_t, uint64_t>> runs, int64_t size = -1) {
  ItemSpec spec = File(std::move(path), std::move(runs), size);
  spec.Metafile = true;
  return spec;
}

inline ItemSpec With(ItemSpec spec, DWORD attributes) {
  spec.Attributes |= attributes;
  return spec;
}

inline ItemSpec WithShortName(ItemSpec spec, std::wstring shortName) {
  spec.ShortName = std::move(shortName);
  return spec;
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
inline std::shared_ptr<posix::MemoryVolume> MakeVolume(uint64_t clusters, const std::vector<ItemSpec>& items) {
  auto volume = std::make_shared<posix::MemoryVolume>(clusters, 512, 4096);
  for (const ItemSpec& spec : items) {
    // Every field is taken from the spec before the item is built: GCC 12 otherwise warns that the
    // spec may be read uninitialized.
    const bool directory = spec.Directory;
    const bool metafile = spec.Metafile;
    const DWORD attributes = spec.Attributes;
    const int64_t size = spec.Size;
    const DWORD openError = spec.OpenError;
    const DWORD extentsError = spec.ExtentsError;
    posix::MemoryItem item{};
    item.Path = spec.Path;
    item.Directory = directory;
    item.Metafile = metafile;
    item.Info.Attributes = attributes;
    item.Info.ShortName = spec.ShortName;
    if (size >= 0) {
      item.Info.Size = static_cast<uint64_t>(size);
      item.SizeGiven = true;
    }
    item.Runs = RunsOf(spec.Runs);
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
