// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/raw_fat.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/posix/little_endian.h"

namespace fatcheck {

using posix::ReadLe16;
using posix::ReadLe32;

// Decodes a FAT volume straight from its bytes: boot sector, FAT entries, cluster chains and
// directory entries. ReadBoot must run first, because the other methods take their offsets and
// entry width from the fields it fills. Those fields are read once, whereas FAT and directory
// lookups go back to the bytes on each call and so see later changes. With this constructor the
// caller's vector must outlive the object.
RawFat::RawFat(const std::vector<uint8_t>& image, uint64_t base) : image_(&image), base_(base) { ReadBoot(); }

bool RawFat::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  owned_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A null image_ makes Bytes() return owned_, so this has to precede ReadBoot.
  image_ = nullptr;
  base_ = 0;
  if (owned_.size() < 512) return false;
  ReadBoot();
  return BytesPerSector != 0 && SectorsPerCluster != 0;
}

void RawFat::ReadBoot() {
  const uint8_t* b = Bytes().data() + base_;
  BytesPerSector = ReadLe16(b + 11);
  SectorsPerCluster = b[13];
  ReservedSectors = ReadLe16(b + 14);
  FatCount = b[16];
  RootEntries = ReadLe16(b + 17);
  // The 16-bit sector count is zero when the total is held in the 32-bit field instead.
  TotalSectors = ReadLe16(b + 19) ? ReadLe16(b + 19) : ReadLe32(b + 32);
  // FAT32 leaves the 16-bit FAT size at zero and keeps the real size at byte 36.
  const bool fat32 = ReadLe16(b + 22) == 0;
  SectorsPerFat = fat32 ? ReadLe32(b + 36) : ReadLe16(b + 22);
  // Stops before the divisions below; Load tests the same two fields to report failure.
  if (BytesPerSector == 0 || SectorsPerCluster == 0) return;
  // Rounds up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes. With no root
  // entries, as on FAT32, the result is 0.
  const uint64_t rootSectors = (uint64_t(RootEntries) * 32 + BytesPerSector - 1) / BytesPerSector;
  const uint64_t dataSector = ReservedSectors + uint64_t(FatCount) * SectorsPerFat + rootSectors;
  DataOffset = base_ + dataSector * BytesPerSector;
  ClusterCount = static_cast<uint32_t>((TotalSectors - dataSector) / SectorsPerCluster);
  FatBits = fat32 ? 32 : ClusterCount < 4085 ? 12 : 16;
  RootCluster = fat32 ? ReadLe32(b + 44) : 0;
}

uint64_t RawFat::FatOffset(uint32_t copy) const {
  return base_ + (ReservedSectors + uint64_t(copy) * SectorsPerFat) * BytesPerSector;
}

uint32_t RawFat::Entry(uint32_t cluster, uint32_t copy) const {
  const uint8_t* fat = Bytes().data() + FatOffset(copy);
  switch (FatBits) {
    case 12: {
      // Two 12-bit entries share three bytes. Cluster 4 starts at byte 6 and takes the low 12
      // bits; cluster 5 starts at byte 7 and takes the high 12.
      const uint16_t pair = ReadLe16(fat + cluster + cluster / 2);
      return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
    }
    case 16:
      return ReadLe16(fat + uint64_t(cluster) * 2);
    default:
      // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
      return ReadLe32(fat + uint64_t(cluster) * 4) & 0x0FFFFFFF;
  }
}

bool RawFat::IsEnd(uint32_t value) const {
  return value >= (FatBits == 12 ? 0xFF8u : FatBits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
}

bool RawFat::IsBad(uint32_t value) const {
  return value == (FatBits == 12 ? 0xFF7u : FatBits == 16 ? 0xFFF7u : 0x0FFFFFF7u);
}

std::vector<uint32_t> RawFat::Chain(uint32_t first) const {
  std::vector<uint32_t> chain;
  // A sound chain has at most ClusterCount clusters. A looping one is cut off at ClusterCount + 1,
  // so its result is longer than a sound chain can be. A first cluster outside the data area gives
  // an empty chain.
  for (uint32_t c = first; c >= 2 && c < ClusterCount + 2 && chain.size() <= ClusterCount;) {
    chain.push_back(c);
    const uint32_t next = Entry(c);
    if (IsEnd(next) || next < 2) break;
    c = next;
  }
  return chain;
}

bool RawFat::Dirty() const { return (Bytes()[base_ + (FatBits == 32 ? 0x41 : 0x25)] & 1) != 0; }

bool RawFat::FatCopiesEqual() const {
  const uint64_t length = uint64_t(SectorsPerFat) * BytesPerSector;
  const uint8_t* first = Bytes().data() + FatOffset(0);
  for (uint32_t copy = 1; copy < FatCount; ++copy)
    if (std::memcmp(first, first + copy * length, length) != 0) return false;
  return true;
}

std::vector<uint64_t> RawFat::DirEntryOffsets(uint32_t first) const {
  std::vector<uint64_t> out;
  // The FAT12/16 root is a fixed area ahead of the data clusters and has no chain; the FAT32 root
  // is followed like other folders.
  if (first == 0 && FatBits != 32) {
    for (uint32_t i = 0; i < RootEntries; ++i) out.push_back(RootOffset() + i * 32);
    return out;
  }
  for (uint32_t c : Chain(first == 0 ? RootCluster : first))
    for (uint32_t i = 0; i < BytesPerCluster() / 32; ++i) out.push_back(ClusterOffset(c) + i * 32);
  return out;
}

uint64_t RawFat::FindShortEntry(uint32_t folder, const char* name11) const {
  for (uint64_t at : DirEntryOffsets(folder)) {
    const uint8_t* e = Bytes().data() + at;
    // A zero first byte marks the end of the folder's used entries.
    if (e[0] == 0) break;
    // Attribute 0x0F marks a long-name piece, whose bytes are not a short name.
    if (e[11] != 0x0F && std::memcmp(e, name11, 11) == 0) return at;
  }
  return 0;
}

uint32_t RawFat::EntryCluster(const uint8_t* e) const {
  // The high half of the cluster number counts only on FAT32.
  return ReadLe16(e + 26) | (FatBits == 32 ? uint32_t(ReadLe16(e + 20)) << 16 : 0);
}

uint32_t RawFat::FirstClusterAt(uint64_t entry) const { return EntryCluster(Bytes().data() + entry); }

uint32_t RawFat::FirstCluster(const std::string& path) const {
  // Walk the short names, one path part at a time.
  std::vector<std::string> parts;
  std::stringstream stream(path);
  for (std::string part; std::getline(stream, part, '/');)
    if (!part.empty()) parts.push_back(part);
  uint32_t dir = 0;
  uint32_t found = 0;
  for (const std::string& part : parts) {
    // Builds the padded on-disk form: "F.BIN" becomes "F", seven spaces, "BIN". Case is not
    // changed, so the path must match the stored letters.
    std::string name(11, ' ');
    const size_t dot = part.find('.');
    const std::string base = part.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : part.substr(dot + 1);
    for (size_t i = 0; i < base.size() && i < 8; ++i) name[i] = base[i];
    for (size_t i = 0; i < ext.size() && i < 3; ++i) name[8 + i] = ext[i];
    found = 0;
    for (uint64_t at : DirEntryOffsets(dir)) {
      const uint8_t* e = Bytes().data() + at;
      if (e[0] == 0) break;
      if (e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F) continue;
      if (std::memcmp(e, name.data(), 11) == 0) {
        found = EntryCluster(e);
        break;
      }
    }
    // Going on with 0 would search the root again. An empty file also has first cluster 0, so it
    // gives the same answer as a missing one.
    if (found == 0) return 0;
    dir = found;
  }
  return found;
}

uint32_t RawFat::DotCluster(uint32_t directoryCluster, int slot) const {
  return EntryCluster(Cluster(directoryCluster) + 32 * slot);
}

uint32_t RawFat::FreeRun(uint32_t from, uint32_t n) const {
  uint32_t start = 0, length = 0;
  for (uint32_t c = std::max<uint32_t>(from, 2); c < ClusterCount + 2; ++c) {
    if (Entry(c) != 0) {
      length = 0;
      continue;
    }
    // With n 3 from cluster 5, where 5 is free, 6 used and 7 to 9 free, start is first 5, the
    // length resets at 6, and 7 is returned. An n of 0 matches no length and gives 0.
    if (length++ == 0) start = c;
    if (length == n) return start;
  }
  return 0;
}

}  // namespace fatcheck
