// SPDX-License-Identifier: GPL-2.0-or-later
// A deterministic FAT12/16/32 image writer for tests and demos. It shares no code with the FAT
// provider on purpose: images it makes are an independent check of what the provider reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace make_image {

struct ImageOptions {
  int FatBits = 32;                  // 12, 16 or 32
  uint64_t SizeBytes = 64ull << 20;  // whole image (disk when partitioned)
  uint64_t Seed = 1;
  uint32_t Files = 100;
  int32_t Dirs = -1;          // -1: derived from Files
  double Fragment = 0.3;      // share of multi-cluster items that are split
  uint32_t ClusterBytes = 0;  // 0: chosen from the size and FAT type
  uint32_t NumFats = 2;
  uint32_t RootEntries = 512;  // FAT12/16 only
  bool NearlyFull = false;
  uint32_t Partitions = 0;  // 0: no partition table; N: MBR with N FAT partitions
  uint32_t BadClusters = 0;
  uint64_t BigFileBytes = 0;  // adds "big.bin" of this size to the root
  std::string Label = "VANTRELO";
  bool Exfat = false;        // an exFAT volume instead (exfat_image.h); FatBits and the FAT-only options are ignored
  bool Ntfs = false;         // an NTFS volume instead (ntfs_image.h), made with mkntfs and ntfs-3g
  bool Gpt = false;          // with Partitions: a GPT instead of an MBR (NTFS only)
  bool IntoMftZone = false;  // NTFS: filled until files land in the MFT zone, then every other filler removed
  bool NoContent = false;    // files keep zeros (left unwritten): small sparse images, e.g. fuzzing seeds
};

// One file or directory as written, for the manifest.
struct ManifestEntry {
  bool IsDirectory = false;
  uint32_t Partition = 0;  // 1-based when partitioned, else 0
  uint64_t Size = 0;
  uint64_t Hash = 0;       // FNV-1a 64 of the contents (files)
  uint32_t Fragments = 0;  // runs of the cluster chain
  uint32_t FirstCluster = 0;
  std::string Path;       // UTF-8, '/'-separated, no leading slash
  std::string ShortPath;  // the same through the 8.3 names
};

struct VolumeSummary {
  std::string Kind;  // "NTFS"; empty: FAT<FatBits>, or exFAT when FatBits is 0
  int FatBits = 0;
  uint64_t OffsetBytes = 0;
  uint64_t TotalSectors = 0;
  uint32_t SectorsPerCluster = 0;
  uint32_t Clusters = 0;
  uint32_t UsedClusters = 0;  // including directories and bad clusters
  uint32_t FreeClusters = 0;
  uint32_t BadClusters = 0;
  uint32_t FreeGaps = 0;
  uint32_t FileCount = 0;
  uint32_t DirCount = 0;  // without the root
  uint32_t EmptyFiles = 0;
  uint32_t FragmentedFiles = 0;
  uint32_t FragmentedDirs = 0;
  uint32_t MaxDepth = 0;
};

struct ImageResult {
  std::vector<VolumeSummary> Volumes;
  std::vector<ManifestEntry> Entries;
};

// Writes the image to Path. Returns false with a one-line reason in Error.
bool MakeImage(const ImageOptions& Options, const std::string& Path, ImageResult& Result, std::string& Error);

// The contents of a file are a pure function of its key; exposed so a reader can regenerate them.
void FillContent(uint64_t Key, uint64_t Offset, uint8_t* Buffer, size_t Length);

uint64_t Fnv1a64(const uint8_t* Data, size_t Length, uint64_t Hash = 0xcbf29ce484222325ull);

}  // namespace make_image
