// SPDX-License-Identifier: GPL-2.0-or-later
// The FAT provider's answers: geometry, the allocation bitmap kept in step with every move, the
// namespace and the extents of a volume that fat_reader.cpp has opened and checked.
#include "platform/posix/volumes/fat/fat_volume.h"

#include <algorithm>
#include <cstdio>

namespace posix::fat {

// Answers queries from the tables built at opening: used_ for the bitmap, nodes_ for information
// and runs, and nameIndex_ for lookups. Node ids are indexes into nodes_, so the methods that take
// one check it against the size first. MarkClusters is the one method here that changes state.
// Message text is cut to fit a 512-byte buffer, and the arguments must match the format that the
// table holds for the id.
std::string FormatFatMessage(FatMessage id, ...) {
  char buffer[512];
  va_list args;
  va_start(args, id);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(buffer, sizeof(buffer), FatMessageTable[static_cast<int>(id)].Format, args);
#pragma GCC diagnostic pop
  va_end(args);
  return buffer;
}

// Windows calls FAT12 and FAT16 both "FAT"; TypeName tells them apart.
std::wstring FatVolume::FileSystemName() const { return geometry_.Type == FatType::Fat32 ? L"FAT32" : L"FAT"; }

std::string FatVolume::TypeName() const {
  switch (geometry_.Type) {
    case FatType::Fat12:
      return "FAT12";
    case FatType::Fat16:
      return "FAT16";
    default:
      return "FAT32";
  }
}

uint64_t FatVolume::FreeClusters() { return freeClusters_; }

// Bit 0 is cluster 2, so firstCluster must be at least 2. From cluster 60, a count of 10 sets bits
// 58 to 63 of the first word and 0 to 3 of the second. The free count is not touched.
void FatVolume::MarkClusters(uint32_t firstCluster, uint32_t count, bool used) {
  for (uint64_t i = uint64_t(firstCluster) - 2, end = i + count; i < end;) {
    // Whole words at a time where the range covers them.
    const uint64_t bit = i % 64;
    const uint64_t take = std::min<uint64_t>(64 - bit, end - i);
    // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask directly.
    const uint64_t mask = (take == 64 ? ~uint64_t(0) : ((uint64_t(1) << take) - 1)) << bit;
    uint64_t& word = used_[i / 64];
    word = used ? (word | mask) : (word & ~mask);
    i += take;
  }
}

// start counts from cluster 2 as bit 0. A start past the end succeeds with a count of 0; otherwise
// count is cut to what is left, and out must hold that many bits rounded up to bytes.
DWORD FatVolume::ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) {
  const uint64_t total = geometry_.ClusterCount;
  if (start >= total) {
    *count = 0;
    return 0;
  }
  const uint64_t n = std::min(*count, total - start);
  const uint64_t bytes = (n + 7) / 8;
  const uint64_t first = start / 64;
  const unsigned shift = static_cast<unsigned>(start % 64);
  const uint64_t* words = used_.data();
  const uint64_t wordCount = used_.size();
  for (uint64_t at = 0, w = first; at < bytes; at += 8, ++w) {
    uint64_t value = words[w] >> shift;
    // Fills the upper bits from the next word. With shift 0 there is nothing to fill, and the
    // shift by 64 would be undefined.
    if (shift != 0 && w + 1 < wordCount) value |= words[w + 1] << (64 - shift);
    const uint64_t take = std::min<uint64_t>(8, bytes - at);
    for (uint64_t k = 0; k < take; ++k) out[at + k] = static_cast<uint8_t>(value >> (8 * k));
  }
  // Bits past the last cluster asked for stay clear.
  if (n % 8 != 0) out[bytes - 1] = static_cast<uint8_t>(out[bytes - 1] & ((1u << (n % 8)) - 1));
  *count = n;
  return 0;
}

std::wstring FatVolume::IndexKey(NodeId directory, const std::wstring& folded) {
  // A backslash never appears in a listed name, so it separates the folder from the name.
  return std::to_wstring(directory) + L'\\' + folded;
}

// Finds long and short names alike, ignoring case, since both were indexed in folded form. Nodes
// that were not listed are not found.
DWORD FatVolume::Lookup(NodeId directory, const std::wstring& name, NodeId* out) {
  if (directory >= nodes_.size()) return ErrorOf(FatMessage::NoSuchNode);
  if (!nodes_[directory].IsDirectory) return ErrorOf(FatMessage::NotADirectory);
  const auto found = nameIndex_.find(IndexKey(directory, FoldName(name)));
  if (found == nameIndex_.end()) return ErrorOf(FatMessage::NameNotFound);
  *out = found->second;
  return 0;
}

DWORD FatVolume::List(NodeId directory, std::vector<DirEntry>* out) {
  if (directory >= nodes_.size()) return ErrorOf(FatMessage::NoSuchNode);
  const Node& dir = nodes_[directory];
  if (!dir.IsDirectory) return ErrorOf(FatMessage::NotADirectory);
  // Cleared only after the checks, so a failed call leaves the caller's list alone.
  out->clear();
  out->reserve(dir.Children.size());
  for (NodeId child : dir.Children) out->push_back({child, nodes_[child].Info});
  return 0;
}

DWORD FatVolume::Info(NodeId node, NodeInfo* out) {
  if (node >= nodes_.size()) return ErrorOf(FatMessage::NoSuchNode);
  *out = nodes_[node].Info;
  return 0;
}

DWORD FatVolume::Extents(NodeId id, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out, uint64_t* firstVcn,
                         bool* more) {
  if (id >= nodes_.size()) return ErrorOf(FatMessage::NoSuchNode);
  const Node& node = nodes_[id];
  if (!RunsToExtents(node.Runs, startVcn, maxRuns, out, firstVcn, more)) return ErrorOf(FatMessage::PastEnd);
  return 0;
}

}  // namespace posix::fat
