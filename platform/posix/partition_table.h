// SPDX-License-Identifier: GPL-2.0-or-later
// Partition tables of host images and devices: MBR (with logical partitions) and GPT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/block_device.h"

namespace posix {

struct PartitionEntry {
  int Number = 0;       // 1-based, in table order (primaries, then logicals; GPT entries in order)
  uint64_t Offset = 0;  // bytes from the start of the source
  uint64_t Size = 0;    // bytes, cut to what the source holds
  uint8_t MbrType = 0;  // 0 for GPT entries
};

enum class PartitionScheme { None, Mbr, Gpt };

// Reads the table at the start of the device. None when sector 0 is not a partition table (a volume
// boot sector, or nothing known). sectorSize is the device's logical sector size (512 for images).
PartitionScheme ReadPartitionTable(BlockDevice& device, uint32_t sectorSize, std::vector<PartitionEntry>* out);

}  // namespace posix
