// SPDX-License-Identifier: GPL-2.0-or-later
// The tests' own reading of a FAT volume, in a few lines and never through the project's FAT
// provider, so that what the provider answers and writes can be checked against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fatcheck {

class RawFat {
 public:
  RawFat() = default;
  // Reads the volume that starts at byte `base` of image bytes the caller keeps (and may change
  // between two readings of the same bytes).
  explicit RawFat(const std::vector<uint8_t>& image, uint64_t base = 0);
  // Reads the volume at the start of an image file, keeping its bytes. False when it cannot be read.
  bool Load(const std::string& path);

  int FatBits = 0;
  uint32_t BytesPerSector = 0;
  uint32_t SectorsPerCluster = 0;
  uint32_t ReservedSectors = 0;
  uint32_t FatCount = 0;
  uint32_t SectorsPerFat = 0;
  uint32_t RootEntries = 0;  // FAT12/16
  uint32_t RootCluster = 0;  // FAT32
  uint64_t TotalSectors = 0;
  uint32_t ClusterCount = 0;  // data clusters 2 .. ClusterCount + 1
  uint64_t DataOffset = 0;    // byte of the image where cluster 2 begins
  uint32_t BytesPerCluster() const { return BytesPerSector * SectorsPerCluster; }

  // Offsets are bytes of the image (the volume's base included).
  uint64_t FatOffset(uint32_t copy = 0) const;
  uint64_t RootOffset() const { return FatOffset(FatCount); }  // FAT12/16
  uint64_t ClusterOffset(uint32_t cluster) const { return DataOffset + uint64_t(cluster - 2) * BytesPerCluster(); }
  const uint8_t* Cluster(uint32_t cluster) const { return Bytes().data() + ClusterOffset(cluster); }
  const std::vector<uint8_t>& Bytes() const { return image_ ? *image_ : owned_; }

  uint32_t Entry(uint32_t cluster, uint32_t copy = 0) const;
  bool IsEnd(uint32_t value) const;
  bool IsBad(uint32_t value) const;
  std::vector<uint32_t> Chain(uint32_t first) const;  // stops at an end mark, a bad value or a loop
  bool Dirty() const;
  bool FatCopiesEqual() const;

  // Offsets of the 32-byte entries of a folder (first cluster 0: the root).
  std::vector<uint64_t> DirEntryOffsets(uint32_t first) const;
  // The short entry named name11 ("A       TXT") in a folder; 0 when there is none.
  uint64_t FindShortEntry(uint32_t folder, const char* name11) const;
  uint32_t FirstClusterAt(uint64_t entry) const;
  // The first cluster of the item at an 8.3 path ("D/S/F.BIN"); 0 when absent.
  uint32_t FirstCluster(const std::string& path) const;
  // The cluster named by entry `slot` of a directory's first cluster (0 ".", 1 "..").
  uint32_t DotCluster(uint32_t directoryCluster, int slot) const;
  // The first cluster of a free run of n clusters at or after `from`; 0 when there is none.
  uint32_t FreeRun(uint32_t from, uint32_t n) const;

 private:
  void ReadBoot();
  uint32_t EntryCluster(const uint8_t* entry) const;

  const std::vector<uint8_t>* image_ = nullptr;  // the caller's bytes, or null for owned_
  std::vector<uint8_t> owned_;
  uint64_t base_ = 0;
};

}  // namespace fatcheck
