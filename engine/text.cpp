// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/win_api.h"

// Converts between wide and narrow text in the ANSI code page and formats printf-style messages
// bounded in bytes. Each conversion calls the system twice, first for the size and then to fill a
// string of that size, and gives an empty string when the size call yields nothing. FormatText
// only gathers its arguments; FormatTextV formats the whole message first and then shortens it
// through Utf8SafeCut.
std::string NarrowText(const wchar_t* wide) {
  if (wide == nullptr || *wide == 0) return std::string();
  const int length = static_cast<int>(wcslen(wide));
  const char* fallback = "?";
#ifdef _WIN32
  // A UTF-8 code page holds every character and refuses a default character.
  if (GetACP() == CP_UTF8) fallback = nullptr;
#endif
  // The length is passed explicitly, so size counts no terminator and the string needs no
  // trimming.
  const int size = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, fallback, nullptr);
  if (size <= 0) return std::string();
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, length, narrow.data(), size, fallback, nullptr);
  return narrow;
}

std::wstring WideText(const char* narrow) {
  if (narrow == nullptr || *narrow == 0) return std::wstring();
  const int length = static_cast<int>(strlen(narrow));
  const int size = MultiByteToWideChar(CP_ACP, 0, narrow, length, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, narrow, length, wide.data(), size);
  return wide;
}

namespace {

// Length of text cut to at most limit bytes, backing off a UTF-8 sequence that would be split.
size_t Utf8SafeCut(const char* text, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t cut = limit;
  // Step back over continuation bytes to the lead byte of the last sequence.
  size_t lead = cut;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  // For the bytes 61 C3 A9 and a limit of 2, text[2] is a continuation byte, lead stops at 1 and
  // only the 61 is kept. When text[cut] starts a sequence, lead equals cut and nothing more is
  // lost.
  if (lead < cut || (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = lead;
  return cut;
}

}  // namespace

std::string FormatText(size_t limit, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(limit, format, args);
  va_end(args);
  return text;
}

std::string FormatTextV(size_t limit, const char* format, va_list args) {
  if (limit == 0) return std::string();
  char fixed[1024];
  va_list copy;
  va_copy(copy, args);
  // This call uses up args, so a second pass for a long message has to read from copy.
  const int needed = vsnprintf(fixed, sizeof fixed, format, args);
  std::string text;
  if (needed < 0) {
    va_end(copy);
    return text;
  }
  if (static_cast<size_t>(needed) < sizeof fixed) {
    text.assign(fixed, static_cast<size_t>(needed));
  } else {
    text.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(text.data(), text.size(), format, copy);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(copy);
  // The zero limit was answered above, so limit - 1 cannot wrap.
  text.resize(Utf8SafeCut(text.data(), text.size(), limit - 1));
  return text;
}
