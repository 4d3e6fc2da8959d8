// SPDX-License-Identifier: GPL-2.0-or-later
// The FAT's entries as the table of the volume keeps them: decoding, encoding and where each lies.
#include "platform/posix/little_endian.h"
#include "platform/posix/volumes/fat/fat_volume.h"

namespace posix::fat {

// Translates between cluster numbers and the packed entries of the in-memory FAT, whose width
// depends on the type. Get and Set both locate an entry through EntryBytes and check it against
// the table's size before touching a byte. Set changes memory only; nothing here writes to the
// device. The value just below EndMarker is the bad-cluster mark, which Get also returns for an
// entry outside the table.
uint32_t FatTable::EndMarker() const {
  switch (type_) {
    case FatType::Fat12:
      return 0xFF8;
    case FatType::Fat16:
      return 0xFFF8;
    default:
      return 0x0FFFFFF8;
  }
}

uint32_t FatTable::EndValue() const { return EndMarker() | 7; }

// FAT12 entries take 12 bits, so two neighbours share a byte: cluster 5 starts at byte 5 + 2 = 7.
void FatTable::EntryBytes(uint32_t cluster, uint64_t* first, uint32_t* length) const {
  switch (type_) {
    case FatType::Fat12:
      *first = uint64_t(cluster) + cluster / 2;
      *length = 2;
      break;
    case FatType::Fat16:
      *first = uint64_t(cluster) * 2;
      *length = 2;
      break;
    default:
      *first = uint64_t(cluster) * 4;
      *length = 4;
      break;
  }
}

uint32_t FatTable::Get(uint32_t cluster) const {
  uint64_t first = 0;
  uint32_t length = 0;
  EntryBytes(cluster, &first, &length);
  if (first + length > bytes_.size()) return EndMarker() - 1;  // outside the table: treat as bad
  const uint8_t* p = bytes_.data() + first;
  switch (type_) {
    // An odd cluster has the upper 12 bits of the pair, an even one the lower 12.
    case FatType::Fat12: {
      const uint16_t pair = ReadLe16(p);
      return (cluster & 1) ? (pair >> 4) : (pair & 0x0FFF);
    }
    case FatType::Fat16:
      return ReadLe16(p);
    default:
      return ReadLe32(p) & 0x0FFFFFFF;
  }
}

void FatTable::Set(uint32_t cluster, uint32_t value) {
  uint64_t first = 0;
  uint32_t length = 0;
  EntryBytes(cluster, &first, &length);
  if (first + length > bytes_.size()) return;
  uint8_t* p = bytes_.data() + first;
  switch (type_) {
    case FatType::Fat12: {
      uint16_t pair = ReadLe16(p);
      // The neighbour's four bits must survive: storing 0xABC for an odd cluster over 0x1237 gives
      // 0xABC7.
      if (cluster & 1)
        pair = static_cast<uint16_t>((pair & 0x000F) | ((value & 0x0FFF) << 4));
      else
        pair = static_cast<uint16_t>((pair & 0xF000) | (value & 0x0FFF));
      p[0] = static_cast<uint8_t>(pair);
      p[1] = static_cast<uint8_t>(pair >> 8);
      break;
    }
    case FatType::Fat16:
      p[0] = static_cast<uint8_t>(value);
      p[1] = static_cast<uint8_t>(value >> 8);
      break;
    default: {
      // The top four bits of a FAT32 entry are reserved and keep their old value.
      const uint32_t kept = (ReadLe32(p) & 0xF0000000u) | (value & 0x0FFFFFFFu);
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(kept >> (8 * i));
      break;
    }
  }
}
}  // namespace posix::fat
