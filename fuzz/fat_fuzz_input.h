// SPDX-License-Identifier: GPL-2.0-or-later
// The FAT fuzz target's body, shared by the libFuzzer program and the corpus replay test.
//
// An input is a sparse image: a 4-byte little-endian device size in sectors, then records of a
// 4-byte sector number and that sector's 512 bytes. Sectors not given are zeros, so a seed needs only
// the few sectors a volume really uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fatfuzz {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kMaxSectors = 1u << 17;  // 64 MiB: room for a small FAT32 volume

// The sparse form of an image's bytes (sectors of zeros left out).
std::vector<uint8_t> EncodeSparseImage(const std::vector<uint8_t>& image);

// What a run reached, so that a replay can tell a walk from an early rejection.
struct FuzzStats {
  size_t Volumes = 0;  // volumes that opened
  size_t Items = 0;    // files and folders walked
};

// Reads the partition table, opens, validates and walks every volume of the input, twice: at the
// size the input gives and cut to the last sector it holds. Returns 0, or 1 when anything was
// written to the device (which must never happen while a volume is only opened and read).
int RunFatFuzzInput(const uint8_t* data, size_t size, FuzzStats* stats = nullptr);

}  // namespace fatfuzz
