// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/gui/pe_resources.h"

namespace posix::gui {

namespace {

constexpr uint16_t Pe32Magic = 0x10B;
constexpr uint16_t Pe64Magic = 0x20B;
constexpr uint32_t ResourceDirectoryIndex = 2;
constexpr uint32_t SubdirectoryBit = 0x80000000U;
constexpr int DirectoryDepth = 3;  // type, name, language

// The position is compared with the size first, since the unsigned subtraction would wrap for a
// position past the end. Positions are 64-bit so that adding a header offset to a 32-bit value
// from the file cannot overflow.
bool Read16(const std::vector<uint8_t>& file, uint64_t at, uint16_t* value) {
  if (at > file.size() || file.size() - at < 2) return false;
  *value = static_cast<uint16_t>(file[at] | (file[at + 1] << 8));
  return true;
}

bool Read32(const std::vector<uint8_t>& file, uint64_t at, uint32_t* value) {
  if (at > file.size() || file.size() - at < 4) return false;
  *value = static_cast<uint32_t>(file[at]) | (static_cast<uint32_t>(file[at + 1]) << 8) |
           (static_cast<uint32_t>(file[at + 2]) << 16) | (static_cast<uint32_t>(file[at + 3]) << 24);
  return true;
}

// The three fields of a 40-byte section header that are needed to turn an RVA into a file offset.
struct Section {
  uint32_t Rva;
  uint32_t RawSize;
  uint32_t RawOffset;
};

// The file offset of size bytes at rva, when they lie within one section's raw data and the file.
bool OffsetOf(const PeResources& pe, uint32_t rva, uint32_t size, uint64_t* offset) {
  const std::vector<uint8_t>& file = pe.File;
  uint32_t lfanew = 0;
  uint16_t sections = 0;
  uint16_t optionalSize = 0;
  if (!Read32(file, 0x3C, &lfanew) || !Read16(file, uint64_t{lfanew} + 6, &sections) ||
      !Read16(file, uint64_t{lfanew} + 20, &optionalSize))
    return false;
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header, whose size the file itself states.
  const uint64_t table = uint64_t{lfanew} + 24 + optionalSize;
  for (uint16_t k = 0; k < sections; ++k) {
    const uint64_t entry = table + uint64_t{k} * 40;
    Section section{};
    if (!Read32(file, entry + 12, &section.Rva) || !Read32(file, entry + 16, &section.RawSize) ||
        !Read32(file, entry + 20, &section.RawOffset))
      return false;
    // Only the raw size counts: an address in the part of a section that has no bytes in the file
    // matches nothing.
    if (rva < section.Rva || uint64_t{rva} - section.Rva >= section.RawSize) continue;
    // For example, a section at RVA 0x3000 with raw size 0x800 and raw offset 0x1200 puts RVA
    // 0x3010 at 0x10 inside, which is file offset 0x1210.
    const uint64_t inside = uint64_t{rva} - section.Rva;
    if (section.RawSize - inside < size) return false;
    const uint64_t at = uint64_t{section.RawOffset} + inside;
    if (at > file.size() || file.size() - at < size) return false;
    *offset = at;
    return true;
  }
  return false;
}

// The entry of a resource directory at directoryOffset (from the resource root) with number id,
// as the raw OffsetToData word; first: the first entry, whatever its name.
bool FindEntry(const PeResources& pe, uint32_t directoryOffset, uint16_t id, bool first, uint32_t* target) {
  uint64_t at = 0;
  if (!OffsetOf(pe, pe.RootRva + directoryOffset, 16, &at)) return false;
  uint16_t named = 0;
  uint16_t numbered = 0;
  if (!Read16(pe.File, at + 12, &named) || !Read16(pe.File, at + 14, &numbered)) return false;
  // Named entries come before the numbered ones in the same array, so both counts are needed to
  // reach the numbers. The sum is taken in 32 bits because two 16-bit counts can exceed 65535.
  const uint32_t count = uint32_t{named} + numbered;
  uint64_t entries = 0;
  // The whole array must lie in one section, which lets the loop step through it by file offset
  // without translating each entry.
  if (!OffsetOf(pe, pe.RootRva + directoryOffset + 16, count * 8, &entries)) return false;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t name = 0;
    uint32_t data = 0;
    if (!Read32(pe.File, entries + k * 8, &name) || !Read32(pe.File, entries + k * 8 + 4, &data)) return false;
    // A set high bit marks an entry named by a string, so such entries never match a number.
    if (first || ((name & SubdirectoryBit) == 0 && name == id)) {
      *target = data;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<PeResources> ReadPeResources(std::vector<uint8_t> file) {
  PeResources pe;
  pe.File = std::move(file);
  const std::vector<uint8_t>& bytes = pe.File;
  uint32_t lfanew = 0;
  uint32_t signature = 0;
  uint16_t optionalSize = 0;
  uint16_t magic = 0;
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z' || !Read32(bytes, 0x3C, &lfanew) ||
      !Read32(bytes, lfanew, &signature) || signature != 0x00004550 ||
      !Read16(bytes, uint64_t{lfanew} + 20, &optionalSize) || !Read16(bytes, uint64_t{lfanew} + 24, &magic))
    return std::nullopt;
  // The data directories start 16 bytes later in the 64-bit layout. With lfanew 0x80 the optional
  // header is at 0x98, the directory count at 0xF4 or 0x104, and the resource directory's entry at
  // 0x108 or 0x118.
  const uint64_t optional = uint64_t{lfanew} + 24;
  uint64_t countAt = 0;
  if (magic == Pe32Magic) {
    countAt = optional + 92;
  } else if (magic == Pe64Magic) {
    countAt = optional + 108;
  } else {
    return std::nullopt;
  }
  uint32_t directories = 0;
  if (!Read32(bytes, countAt, &directories)) return std::nullopt;
  const uint64_t directoryAt = countAt + 4 + uint64_t{ResourceDirectoryIndex} * 8;
  // Too few directories, or an entry beyond the optional header, means a valid file without
  // resources: RootRva stays 0 and FindPeResource finds nothing.
  if (directories <= ResourceDirectoryIndex || directoryAt + 8 > optional + optionalSize) return pe;
  uint32_t rva = 0;
  if (!Read32(bytes, directoryAt, &rva)) return std::nullopt;
  pe.RootRva = rva;
  uint64_t root = 0;
  // A root that is given must have its 16-byte header inside the file, otherwise the whole file is
  // refused.
  if (rva != 0 && !OffsetOf(pe, rva, 16, &root)) return std::nullopt;
  return pe;
}

std::optional<std::vector<uint8_t>> FindPeResource(const PeResources& pe, uint16_t type, uint16_t name) {
  if (pe.RootRva == 0) return std::nullopt;
  uint32_t offset = 0;
  // The 0 for the language is never compared, as the last level takes the first entry.
  const uint16_t ids[DirectoryDepth] = {type, name, 0};
  for (int level = 0; level < DirectoryDepth; ++level) {
    uint32_t target = 0;
    if (!FindEntry(pe, offset, ids[level], level == DirectoryDepth - 1, &target)) return std::nullopt;
    const bool subdirectory = (target & SubdirectoryBit) != 0;
    // Type and name lead to directories, the language to the data entry.
    if (subdirectory != (level < DirectoryDepth - 1)) return std::nullopt;
    // Without the flag bit this is an offset from the resource root, for the next directory or,
    // after the last level, for the data entry.
    offset = target & ~SubdirectoryBit;
  }
  uint64_t entry = 0;
  uint32_t dataRva = 0;
  uint32_t size = 0;
  if (!OffsetOf(pe, pe.RootRva + offset, 16, &entry) || !Read32(pe.File, entry, &dataRva) ||
      !Read32(pe.File, entry + 4, &size))
    return std::nullopt;
  uint64_t data = 0;
  // Unlike the directory offsets, the data entry holds an RVA of the image, so RootRva is not
  // added here.
  if (!OffsetOf(pe, dataRva, size, &data)) return std::nullopt;
  return std::vector<uint8_t>(pe.File.begin() + static_cast<ptrdiff_t>(data),
                              pe.File.begin() + static_cast<ptrdiff_t>(data + size));
}

// Id 100 is in block 7 (100 / 16 + 1) at index 4 (100 & 15), so four strings are stepped over
// before it is read.
std::optional<std::u16string> FindPeString(const PeResources& pe, uint16_t id) {
  // Strings come in blocks of 16, each a count of units and the units.
  const auto block = FindPeResource(pe, 6, static_cast<uint16_t>((id >> 4) + 1));
  if (!block) return std::nullopt;
  uint64_t at = 0;
  for (int k = 0; k <= (id & 15); ++k) {
    uint16_t length = 0;
    if (!Read16(*block, at, &length)) return std::nullopt;
    at += 2;
    // Read16 has just proved that the two bytes of the count exist, so at cannot exceed the size
    // and the subtraction cannot wrap.
    if (block->size() - at < uint64_t{length} * 2) return std::nullopt;
    if (k == (id & 15)) {
      // An unused slot in a block has the count 0 and is reported as absent; on the way to a later
      // string it merely takes up two bytes.
      if (length == 0) return std::nullopt;
      std::u16string text(length, u'\0');
      for (uint16_t u = 0; u < length; ++u)
        text[u] = static_cast<char16_t>((*block)[at + 2 * u] | ((*block)[at + 2 * u + 1] << 8));
      return text;
    }
    at += uint64_t{length} * 2;
  }
  return std::nullopt;
}

}  // namespace posix::gui
