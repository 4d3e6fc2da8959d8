// SPDX-License-Identifier: GPL-2.0-or-later
// What the exFAT tests share: images built with mkfs.exfat and written through exfat-fuse on a
// loop device, files read back through exfat-fuse, fsck.exfat's verdicts, and a few lines of exFAT
// reading of their own, so that expectations never come from the provider under test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace exfatcheck {

// Whether this machine can attach loop devices and mount exFAT through FUSE (tests skip otherwise).
bool FuseAvailable();

// One step of writing an image through exfat-fuse.
struct WriteStep {
  enum Kind { Dir, Append, Remove } Action = Append;
  std::string Path;  // relative to the volume root, '/'-separated, UTF-8
  size_t Bytes = 0;  // for Append
};

// mkfs.exfat on a fresh sparse file of `mib` MiB with clusters of `clusterKib` KiB, then the steps
// through exfat-fuse. Appends to several files in turn leave them fragmented and chained; a file
// written at once stays contiguous. Contents are deterministic from `seed`.
bool BuildImage(const std::string& path, uint32_t mib, uint32_t clusterKib, const std::vector<WriteStep>& steps,
                uint64_t seed, std::string* error);

// Every file of an image as exfat-fuse reads it, by path; false when it cannot be mounted.
bool ReadAllFiles(const std::string& image, std::map<std::string, std::vector<uint8_t>>* files, std::string* error);

struct FsckResult {
  int Status = -1;
  std::string Output;
  bool Clean() const;  // exit status 0 and "clean" in the verdict
};
FsckResult Fsck(const std::string& image, bool repair);

// The lines of `fsck.exfat -n` output that an interrupted move can never explain. An entry set
// whose File entry or secondaries were deleted one sector before the other is such a finding only
// when `partialSetAllowed` is false.
std::vector<std::string> UnexpectedFsckLines(const std::string& output, bool partialSetAllowed);

// ---- the test's own exFAT reading ----------------------------------------------------------

struct RawItem {
  std::string Path;  // '/'-separated, no leading slash
  bool IsDirectory = false;
  bool NoFatChain = false;
  uint32_t FirstCluster = 0;
  uint64_t DataLength = 0;
  std::vector<uint32_t> Clusters;  // in file order
  std::vector<uint64_t> Entries;   // byte offsets of the entry set's entries
  size_t Fragments() const;
};

class RawExfat {
 public:
  bool Load(const std::string& path);
  uint32_t BytesPerSector = 0, BytesPerCluster = 0, ClusterCount = 0, RootCluster = 0;
  uint64_t HeapOffset = 0, FatOffset = 0;
  uint16_t VolumeFlags = 0;
  uint8_t PercentInUse = 0;
  std::vector<RawItem> Items;            // files and folders below the root
  std::vector<uint32_t> SystemClusters;  // root, allocation bitmap, up-case table
  bool Allocated(uint32_t cluster) const;
  uint32_t Fat(uint32_t cluster) const;
  uint64_t UsedClusters() const;
  // Marked in use in the bitmap but held by nothing.
  std::vector<uint32_t> Leaked() const;
  const RawItem* Find(const std::string& path) const;
  // The first cluster of a free run of n clusters at or after `from`; 0 when there is none.
  uint32_t FreeRun(uint32_t from, uint32_t n) const;
  uint64_t ClusterOffset(uint32_t cluster) const { return HeapOffset + uint64_t(cluster - 2) * BytesPerCluster; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  bool Walk(const std::vector<uint32_t>& clusters, const std::string& prefix, int depth);
  std::vector<uint32_t> Chain(uint32_t first, uint64_t count, bool contiguous) const;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> bitmap_;
};

}  // namespace exfatcheck
