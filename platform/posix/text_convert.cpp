// SPDX-License-Identifier: GPL-2.0-or-later
// UTF-16 units <-> UTF-8, the narrow text of the POSIX layer whatever the code page argument says.
// Bytes that are not UTF-8 travel as lone surrogates U+DC80..U+DCFF and come back as the same
// bytes, so any host path survives a round trip; other lone surrogates are written as their
// three-byte form, which decodes back to the same unit.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/win_api.h"

namespace {

std::string EncodeUtf8(const wchar_t* wide, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t raw = static_cast<uint32_t>(wide[i]);
    uint32_t unit = raw & 0xFFFF;
    uint32_t code = unit;
    if (raw > 0xFFFF && raw <= 0x10FFFF) {
      code = raw;  // a whole code point, as a wide literal holds it on POSIX
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      const uint32_t low = static_cast<uint32_t>(wide[i + 1]) & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(static_cast<char>(unit - 0xDC00));  // an undecodable byte, restored
      continue;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::wstring DecodeUtf8(const unsigned char* text, size_t count) {
  std::wstring out;
  out.reserve(count);
  size_t i = 0;
  // Where the last unit came from a three-byte high surrogate: a low unit right after it would be
  // joined with it on the way back, so that high surrogate is kept as its three bytes instead.
  size_t highAt = SIZE_MAX;
  auto pushUnit = [&](uint32_t unit, size_t from, bool threeByteHigh) {
    if (unit >= 0xDC00 && unit <= 0xDFFF && highAt != SIZE_MAX) {
      out.resize(highAt);
      for (size_t k = 0; k < 3; ++k) out.push_back(static_cast<wchar_t>(0xDC00 + text[from - 3 + k]));
    }
    out.push_back(static_cast<wchar_t>(unit));
    highAt = threeByteHigh ? out.size() - 1 : SIZE_MAX;
  };
  while (i < count) {
    const unsigned char lead = text[i];
    size_t length = 0;
    uint32_t code = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      pushUnit(lead, i, false);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    }
    bool valid = length != 0 && i + length <= count;
    for (size_t k = 1; valid && k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80)
        valid = false;
      else
        code = (code << 6) | (text[i + k] & 0x3F);
    }
    if (valid && (code < minimum || code > 0x10FFFF)) valid = false;
    // A surrogate in three-byte form is accepted unless it would stand for an escaped byte.
    if (valid && code >= 0xDC80 && code <= 0xDCFF) valid = false;
    if (!valid) {
      pushUnit(0xDC00u + lead, i, false);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      pushUnit(0xD800 + (code >> 10), i, false);
      out.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
      highAt = SIZE_MAX;
    } else {
      pushUnit(code, i, code >= 0xD800 && code <= 0xDBFF);
    }
    i += length;
  }
  return out;
}

}  // namespace

int WideCharToMultiByte(UINT, DWORD, LPCWSTR wide, int wideCount, LPSTR narrow, int narrowSize, LPCSTR,
                        BOOL* usedDefaultChar) {
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  if (wide == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t count = wideCount < 0 ? wcslen(wide) + 1 : static_cast<size_t>(wideCount);
  const std::string text = EncodeUtf8(wide, count);
  if (narrowSize == 0) return static_cast<int>(text.size());
  if (static_cast<size_t>(narrowSize) < text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(narrow, text.data(), text.size());
  return static_cast<int>(text.size());
}

int MultiByteToWideChar(UINT, DWORD, LPCSTR narrow, int narrowCount, LPWSTR wide, int wideSize) {
  if (narrow == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t count = narrowCount < 0 ? strlen(narrow) + 1 : static_cast<size_t>(narrowCount);
  const std::wstring text = DecodeUtf8(reinterpret_cast<const unsigned char*>(narrow), count);
  if (wideSize == 0) return static_cast<int>(text.size());
  if (static_cast<size_t>(wideSize) < text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(wide, text.data(), text.size() * sizeof(wchar_t));
  return static_cast<int>(text.size());
}
