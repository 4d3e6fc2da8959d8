// SPDX-License-Identifier: GPL-2.0-or-later
// Names in FAT directories: short-name bytes to UTF-16, Windows' name rules, case folding.
#pragma once

#include <cstdint>
#include <string>

namespace posix::fat {

// The 11 bytes of a short entry as its name ("README.TXT"), with the entry's lower-case flags
// (bit 3: base, bit 4: extension) applied when lowerFlags says so. Bytes above 0x7F are code page 437.
std::wstring ShortEntryName(const uint8_t* name11, uint8_t caseFlags, bool applyCase);

// Code page 437 bytes as UTF-16 units.
std::wstring OemText(const uint8_t* bytes, size_t count);

// True when Windows can hold the name: not empty, not "." or "..", no control character and none of
// \ / : * ? " < > |.
bool IsWindowsName(const std::wstring& name);

// The checksum of a short name that its long-name entries carry.
uint8_t ShortNameChecksum(const uint8_t* name11);

}  // namespace posix::fat
