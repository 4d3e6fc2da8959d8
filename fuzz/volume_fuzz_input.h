// SPDX-License-Identifier: GPL-2.0-or-later
// The volume fuzz target's body, shared by the libFuzzer program and the corpus replay tests: every
// kind of the volume kinds table (FAT, exFAT, NTFS) is opened and read from the same input.
//
// An input is a sparse image: a 4-byte little-endian device size in sectors, then records of a
// 4-byte sector number and that sector's 512 bytes. Sectors not given are zeros, so a seed needs only
// the few sectors a volume really uses. A record whose number has kFillerTag in its top byte fills a
// range instead (its payload: first sector, sector count, then the filler's parameter), so that an
// NTFS volume's $LogFile (0xFF bytes) and up-case table (mostly counting 16-bit units) cost a record
// each; literal sectors win over fillers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace volumefuzz {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kMaxSectors = 1u << 17;  // 64 MiB: room for a small FAT32 or NTFS volume

constexpr uint32_t kFillerTag = 0xFE000000;
enum class Filler : uint8_t {
  Byte = 1,      // every byte the parameter's low byte
  Counting = 2,  // little-endian 16-bit units counting up from the parameter, wrapping at 65536
};

// The sparse form of an image's bytes (sectors of zeros left out, runs of fillers folded).
std::vector<uint8_t> EncodeSparseImage(const std::vector<uint8_t>& image);

// A seeded change of 1 to maxChanges bytes inside the literal sectors of a sparse input (a bit
// flipped, a byte set at random or to 0xFF), for the replay tests' fixed sets of mutants. *state is
// the generator's state and advances.
std::vector<uint8_t> MutateSectors(const std::vector<uint8_t>& input, uint64_t* state, int maxChanges);

// What a run reached, so that a replay can tell a walk from an early rejection.
struct FuzzStats {
  size_t Volumes = 0;             // volumes that opened
  size_t Items = 0;               // files and folders walked
  size_t Metafiles = 0;           // hidden names that opened (NTFS metafiles)
  const char* Failure = nullptr;  // what made the run answer non-zero
};

// Reads the partition table, opens, validates and walks every volume of the input, twice: at the
// size the input gives and cut to the last sector it holds. Returns 0, 1 when anything was written to
// the device (which must never happen while a volume is only opened and read), 2 when an answer was
// inconsistent.
int RunVolumeFuzzInput(const uint8_t* data, size_t size, FuzzStats* stats = nullptr);

}  // namespace volumefuzz
