// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/partition_table.h"

#include <algorithm>

#include "platform/posix/little_endian.h"
#include "platform/posix/volume_kinds.h"

namespace posix {

namespace {

// Turns the table in sector 0 into a flat list of byte ranges. The boot sector is first screened
// for being a table at all; an entry of type 0xEE then leads to the GPT, and otherwise the four
// primary entries are taken, followed by the chains of logical partitions. Both paths add through
// AddPartition, which clips and numbers the entries, so the order of the calls decides the
// numbers.
constexpr int kMaxLogical = 128;  // a longer EBR chain is taken as a loop
constexpr uint32_t kMaxGptEntries = 1024;

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Adds a partition, cut to the device; one that starts outside it is left out.
void AddPartition(uint64_t offset, uint64_t size, uint8_t type, uint64_t deviceSize, std::vector<PartitionEntry>* out) {
  if (size == 0 || offset >= deviceSize) return;
  PartitionEntry entry;
  // Numbers count the entries kept so far, so an empty or rejected slot uses none: GPT slots 0 and
  // 2 alone become 1 and 2.
  entry.Number = static_cast<int>(out->size()) + 1;
  entry.Offset = offset;
  entry.Size = std::min(size, deviceSize - offset);
  entry.MbrType = type;
  out->push_back(entry);
}

// The header is read from the second sector, so a wrong sectorSize misses the signature and
// returns false. The caller relies on that to try another unit.
bool ReadGpt(BlockDevice& device, uint32_t sectorSize, std::vector<PartitionEntry>* out) {
  std::vector<uint8_t> header(sectorSize);
  if (device.Read(sectorSize, header.data(), header.size()) != 0) return false;
  if (!std::equal(header.begin(), header.begin() + 8, reinterpret_cast<const uint8_t*>("EFI PART"))) return false;
  const uint64_t entriesLba = ReadLe64(&header[72]);
  const uint32_t count = std::min(ReadLe32(&header[80]), kMaxGptEntries);
  const uint32_t entrySize = ReadLe32(&header[84]);
  // The lower bound keeps the fields read below, up to byte 48, inside the entry buffer; the upper
  // one limits the allocation.
  if (entrySize < 128 || entrySize > 4096 || entriesLba == 0) return false;
  std::vector<uint8_t> entry(entrySize);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = entriesLba * sectorSize + uint64_t(i) * entrySize;
    // A failed read ends the list but keeps the entries already found, and the table still counts
    // as GPT.
    if (device.Read(at, entry.data(), entry.size()) != 0) break;
    // An all-zero type GUID marks an unused slot; used ones may follow it.
    if (std::all_of(entry.begin(), entry.begin() + 16, [](uint8_t b) { return b == 0; })) continue;
    const uint64_t first = ReadLe64(&entry[32]);
    const uint64_t last = ReadLe64(&entry[40]);
    if (last < first || first > device.Size() / sectorSize) continue;
    // The last sector is inclusive: first 2048 and last 4095 give 2048 sectors, or 1 MiB at 512
    // bytes each.
    AddPartition(first * sectorSize, (last - first + 1) * sectorSize, 0, device.Size(), out);
  }
  return true;
}

}  // namespace

PartitionScheme ReadPartitionTable(BlockDevice& device, uint32_t sectorSize, std::vector<PartitionEntry>* out) {
  out->clear();
  uint8_t mbr[kBootSectorBytes];
  if (device.Read(0, mbr, sizeof(mbr)) != 0) return PartitionScheme::None;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return PartitionScheme::None;
  // A volume boot sector also ends in 55 AA; it is a volume, not a table.
  if (RecognizeVolume(mbr)) return PartitionScheme::None;
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr + 446 + 16 * i;
    if (e[0] != 0x00 && e[0] != 0x80) return PartitionScheme::None;  // boot code, not a table
    if (e[4] != 0) any = true;
  }
  if (!any) return PartitionScheme::None;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr + 446 + 16 * i;
    if (e[4] == 0xEE) {
      // An image of a disk with 4 KiB sectors keeps its GPT in 4 KiB units.
      for (const uint32_t unit : {sectorSize, 4096u}) {
        // A fresh list for each attempt, so a failed one leaves nothing in out.
        std::vector<PartitionEntry> gpt;
        if (ReadGpt(device, unit, &gpt)) {
          *out = std::move(gpt);
          return PartitionScheme::Gpt;
        }
        // Both units are then the same, and a second try would repeat the first. If no GPT is
        // found, the 0xEE entry is listed below like an ordinary primary.
        if (sectorSize == 4096) break;
      }
    }
  }
  // Extended partitions are set aside so that all primaries get their numbers before any logical
  // one.
  std::vector<std::pair<uint64_t, uint64_t>> extended;  // (start, size) in sectors
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = mbr + 446 + 16 * i;
    if (e[4] == 0) continue;
    if (IsExtended(e[4])) {
      extended.push_back({ReadLe32(e + 8), ReadLe32(e + 12)});
      continue;
    }
    AddPartition(uint64_t(ReadLe32(e + 8)) * sectorSize, uint64_t(ReadLe32(e + 12)) * sectorSize, e[4], device.Size(),
                 out);
  }
  for (const auto& [extStart, extSize] : extended) {
    uint64_t ebr = extStart;
    for (int n = 0; n < kMaxLogical && ebr != 0; ++n) {
      uint8_t sector[512];
      if (device.Read(ebr * sectorSize, sector, sizeof(sector)) != 0) break;
      if (sector[510] != 0x55 || sector[511] != 0xAA) break;
      const uint8_t* logical = sector + 446;
      const uint8_t* next = sector + 462;
      // A logical partition's start counts from its own EBR, but the link to the next EBR counts
      // from the start of the extended partition. With extStart 1000 and a link of 500, the next
      // EBR is sector 1500; a start of 63 there means sector 1563.
      if (logical[4] != 0 && !IsExtended(logical[4]))
        AddPartition((ebr + ReadLe32(logical + 8)) * sectorSize, uint64_t(ReadLe32(logical + 12)) * sectorSize,
                     logical[4], device.Size(), out);
      // A link of zero or one past the extended partition ends the chain; the partitions found so
      // far stay.
      if (!IsExtended(next[4]) || ReadLe32(next + 8) == 0 || ReadLe32(next + 8) >= extSize) break;
      ebr = extStart + ReadLe32(next + 8);
    }
  }
  return PartitionScheme::Mbr;
}

}  // namespace posix
