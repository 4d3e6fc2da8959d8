// SPDX-License-Identifier: GPL-2.0-or-later
// MFT records as bytes, for the code that writes them (ntfs_move.cpp) and puts them back after a
// crash (ntfs_journal.cpp): the update sequence fix-ups, the attributes of a record and the mapping
// pairs of a non-resident one. Nothing here reads the device or uses libntfs-3g.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace posix::ntfs {

// Every 512 bytes of a record end in the update sequence number; the array keeps what they held.
inline constexpr size_t kFixupStride = 512;

// Puts the saved bytes back. False when the record is no "FILE" record or a stride does not end in
// the sequence number: a torn write.
bool RemoveFixups(std::vector<uint8_t>* record);
// Advances the sequence number and stores it at the end of every stride, as before a write.
void ApplyFixups(std::vector<uint8_t>* record);

namespace record {
inline constexpr size_t kFlags = 0x16, kBytesInUse = 0x18, kBytesAllocated = 0x1C, kBaseRecord = 0x20;
inline constexpr uint16_t kInUse = 0x0001, kIsDirectory = 0x0002, kIsExtendFile = 0x0004, kIsViewIndex = 0x0008;
}  // namespace record

namespace attr {
inline constexpr uint32_t kStandardInformation = 0x10, kAttributeList = 0x20, kFileName = 0x30, kData = 0x80,
                          kIndexAllocation = 0xA0, kLoggedUtilityStream = 0x100, kVolumeInformation = 0x70,
                          kEnd = 0xFFFFFFFF;
inline constexpr uint16_t kCompressed = 0x0001, kEncrypted = 0x4000, kSparse = 0x8000;
// Offsets in a non-resident attribute record.
inline constexpr size_t kLowestVcn = 0x10, kHighestVcn = 0x18, kPairsOffset = 0x20;
}  // namespace attr

struct Attribute {
  size_t Offset = 0;  // in the record
  uint32_t Type = 0;
  uint32_t Length = 0;
  bool NonResident = false;
  uint16_t Flags = 0;
  std::u16string Name;
};

// The attributes of a record with its fix-ups removed, up to the end marker. False when one does
// not fit in the record's used bytes.
bool ListAttributes(const std::vector<uint8_t>& record, std::vector<Attribute>* out);
// A resident attribute's value; empty when it does not fit.
std::vector<uint8_t> ResidentValue(const std::vector<uint8_t>& record, const Attribute& attribute);

struct MappedRun {
  uint64_t Vcn = 0, Length = 0;
  int64_t Lcn = -1;  // -1: a hole
};

// A non-resident attribute's runs from its mapping pairs. False when they are malformed or do not
// cover exactly lowest to highest VCN.
bool DecodeRuns(const std::vector<uint8_t>& record, const Attribute& attribute, std::vector<MappedRun>* runs);
// Mapping pairs of runs that start at VCN 0, with the terminating zero.
std::vector<uint8_t> EncodeRuns(const std::vector<MappedRun>& runs);
// Replaces the attribute's mapping pairs, growing the attribute inside the record when they need more
// room (what follows moves up). False, the record unchanged, when they do not fit in the record.
bool ReplaceMappingPairs(std::vector<uint8_t>* record, const Attribute& attribute, const std::vector<uint8_t>& pairs);

}  // namespace posix::ntfs
