// SPDX-License-Identifier: GPL-2.0-or-later
// A volume that holds nothing but an allocation bitmap, for the gap search's tests and benchmark.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/posix/volume_provider.h"

namespace testsupport {

// A volume that is nothing but an allocation bitmap, with the faults the search must live with.
class BitmapVolume : public posix::VolumeProvider {
 public:
  explicit BitmapVolume(uint64_t clusters) : clusters_(clusters), bits_((clusters + 7) / 8, 0) {}

  void SetUsed(uint64_t begin, uint64_t end, bool used = true) {
    for (uint64_t lcn = begin; lcn < end; lcn++) {
      uint8_t mask = static_cast<uint8_t>(1u << (lcn % 8));
      bits_[lcn / 8] = used ? (bits_[lcn / 8] | mask) : (bits_[lcn / 8] & ~mask);
    }
  }
  bool IsUsed(uint64_t lcn) const { return (bits_[lcn / 8] >> (lcn % 8)) & 1; }
  std::vector<uint8_t>& Bits() { return bits_; }  // packed, lowest cluster in the lowest bit

  uint64_t ChunkClusters = 0;  // 0: answer as much as asked
  DWORD FailWith = 0;
  int FailAfterReads = 0;  // reads that still succeed before FailWith applies
  int Reads = 0;

  uint64_t TotalClusters() const override { return clusters_; }
  uint32_t BytesPerSector() const override { return 512; }
  uint32_t BytesPerCluster() const override { return 4096; }
  uint64_t FreeClusters() override {
    uint64_t free = 0;
    for (uint64_t lcn = 0; lcn < clusters_; lcn++) free += IsUsed(lcn) ? 0 : 1;
    return free;
  }
  bool IsReadOnly() const override { return false; }
  std::wstring FileSystemName() const override { return L"NTFS"; }
  DWORD ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) override {
    Reads++;
    if (FailWith != 0 && Reads > FailAfterReads) return FailWith;
    if (start % 8 != 0 || start > clusters_) return ERROR_INVALID_PARAMETER;
    uint64_t n = *count;
    if (n > clusters_ - start) n = clusters_ - start;
    if (ChunkClusters != 0 && n > ChunkClusters) n = ChunkClusters;
    std::memcpy(out, bits_.data() + start / 8, (n + 7) / 8);
    *count = n;
    return 0;
  }
  posix::NodeId Root() const override { return 1; }
  DWORD Lookup(posix::NodeId, const std::wstring&, posix::NodeId*) override { return ERROR_FILE_NOT_FOUND; }
  DWORD List(posix::NodeId, std::vector<posix::DirEntry>* out) override {
    out->clear();
    return 0;
  }
  DWORD Info(posix::NodeId, posix::NodeInfo* out) override {
    *out = posix::NodeInfo{};
    out->Attributes = FILE_ATTRIBUTE_DIRECTORY;
    return 0;
  }
  DWORD Extents(posix::NodeId, uint64_t, size_t, std::vector<posix::ExtentRun>*, uint64_t*, bool*) override {
    return ERROR_HANDLE_EOF;
  }
  DWORD Move(posix::NodeId, uint64_t, uint64_t, uint32_t) override { return ERROR_ACCESS_DENIED; }

 private:
  uint64_t clusters_;
  std::vector<uint8_t> bits_;
};

// Fills the volume with runs of random lengths, each used or free at random: one run in longOdds is
// up to longest clusters long (long enough for whole bytes of one state), the others up to shortest.
inline void FillRandomRuns(BitmapVolume& volume, std::mt19937_64& random, uint64_t longOdds, uint64_t longest,
                           uint64_t shortest) {
  const uint64_t clusters = volume.TotalClusters();
  for (uint64_t lcn = 0; lcn < clusters;) {
    const uint64_t length = 1 + random() % (random() % longOdds == 0 ? longest : shortest);
    volume.SetUsed(lcn, std::min(clusters, lcn + length), random() % 2 == 0);
    lcn += length;
  }
}

// Places the three zones at random, one in startOdds at cluster 0, each under longest clusters.
inline void PlaceRandomZones(ExcludeZone (&zones)[3], uint64_t clusters, std::mt19937_64& random, uint64_t startOdds,
                             uint64_t longest) {
  for (ExcludeZone& zone : zones) {
    const uint64_t start = random() % startOdds == 0 ? 0 : random() % clusters;
    zone = {start, std::min(clusters, start + random() % longest)};
  }
}

}  // namespace testsupport
