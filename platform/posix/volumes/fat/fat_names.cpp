// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volumes/fat/fat_names.h"

#include "platform/posix/volumes/fat/fat_volume.h"

namespace posix::fat {

namespace {

// Decodes names stored in FAT folder entries into wide strings, and supplies the rules for
// validating and comparing them. Both decoders pass each byte through OemUnit, which looks up
// bytes from 0x80 in this table at index byte - 0x80. The checksum works on the raw 11 stored
// bytes, while validation and folding work on decoded text. Nothing here keeps state, so the
// functions can be called in any order.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Lowercasing touches only ASCII A to Z; bytes from 0x80 ignore the flag.
wchar_t OemUnit(uint8_t byte, bool lower) {
  if (byte < 0x80) {
    if (lower && byte >= 'A' && byte <= 'Z') return static_cast<wchar_t>(byte + 0x20);
    return static_cast<wchar_t>(byte);
  }
  return static_cast<wchar_t>(kCp437High[byte - 0x80]);
}

}  // namespace

// Bytes 0 to 7 are the base and 8 to 10 the extension, each trimmed of trailing spaces only, so
// inner spaces survive. With applyCase set and flags 0x08, "README  TXT" becomes "readme.TXT"; a
// blank extension adds no dot.
std::wstring ShortEntryName(const uint8_t* name11, uint8_t caseFlags, bool applyCase) {
  const bool lowerBase = applyCase && (caseFlags & 0x08);
  const bool lowerExt = applyCase && (caseFlags & 0x10);
  int baseEnd = 8;
  while (baseEnd > 0 && name11[baseEnd - 1] == ' ') --baseEnd;
  int extEnd = 11;
  while (extEnd > 8 && name11[extEnd - 1] == ' ') --extEnd;
  std::wstring name;
  for (int i = 0; i < baseEnd; ++i) {
    uint8_t byte = name11[i];
    if (i == 0 && byte == 0x05) byte = 0xE5;  // a name starting with 0xE5 is stored as 0x05
    name.push_back(OemUnit(byte, lowerBase));
  }
  if (extEnd > 8) {
    name.push_back(L'.');
    for (int i = 8; i < extEnd; ++i) name.push_back(OemUnit(name11[i], lowerExt));
  }
  return name;
}

std::wstring OemText(const uint8_t* bytes, size_t count) {
  std::wstring text;
  for (size_t i = 0; i < count; ++i) text.push_back(OemUnit(bytes[i], false));
  return text;
}

bool IsWindowsName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t unit : name) {
    if (unit < 0x20) return false;
    switch (unit) {
      case L'\\':
      case L'/':
      case L':':
      case L'*':
      case L'?':
      case L'"':
      case L'<':
      case L'>':
      case L'|':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Rotates the 8-bit sum right by one, then adds the next byte modulo 256: after 0x41 the sum turns
// into 0xA0, and adding 0x42 gives 0xE2. Padding spaces count, and a leading 0x05 must stay as
// stored.
uint8_t ShortNameChecksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// Folds towards upper case, one unit to one unit, so a folded name keeps its length.
wchar_t FoldNameUnit(wchar_t unit) {
  const uint32_t u = static_cast<uint32_t>(unit);
  if (u >= 'a' && u <= 'z') return static_cast<wchar_t>(u - 0x20);
  if (u < 0xE0) return unit;
  // 0xF7 is the division sign, which has no case.
  if (u <= 0xFE) return u == 0xF7 ? unit : static_cast<wchar_t>(u - 0x20);
  if (u == 0xFF) return static_cast<wchar_t>(0x178);
  if (u >= 0x100 && u <= 0x17F) {
    // Latin Extended-A pairs upper/lower; the middle and the end stretches start on odd points.
    if (u == 0x131 || u == 0x138 || u == 0x149 || u == 0x17F || u == 0x130) return unit;
    // In these stretches 0x13A folds to 0x139; elsewhere in the block the odd unit is lower case,
    // so 0x101 folds to 0x100.
    const bool oddUpper = (u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E);
    if (oddUpper) return (u % 2 == 0) ? static_cast<wchar_t>(u - 1) : unit;
    return (u % 2 == 1) ? static_cast<wchar_t>(u - 1) : unit;
  }
  if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return static_cast<wchar_t>(u - 0x20);
  // Final sigma shares its capital with 0x3C3; subtracting 0x20 would give 0x3A2, which is not a
  // letter.
  if (u == 0x3C2) return static_cast<wchar_t>(0x3A3);
  if (u >= 0x430 && u <= 0x44F) return static_cast<wchar_t>(u - 0x20);
  if (u >= 0x450 && u <= 0x45F) return static_cast<wchar_t>(u - 0x50);
  if (u >= 0xFF41 && u <= 0xFF5A) return static_cast<wchar_t>(u - 0x20);
  return unit;
}

std::wstring FoldName(const std::wstring& name) {
  std::wstring folded(name);
  for (wchar_t& unit : folded) unit = FoldNameUnit(unit);
  return folded;
}

}  // namespace posix::fat
