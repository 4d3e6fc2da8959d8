// SPDX-License-Identifier: GPL-2.0-or-later
// The message layer every front end shares: level filter, item message form, error texts, log line.
#include "engine/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/hooks.h"

std::string SystemErrorText(uint32_t code) {
  char text[MessageLimit + 1] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, static_cast<DWORD>(MessageLimit), nullptr);
  // No text for the code leaves the text part empty.
  size_t end = length < MessageLimit ? length : MessageLimit;
  text[end] = 0;
  while (end > 0 && strchr(" \t\r\n", text[end - 1]) != nullptr) text[--end] = 0;
  return FormatText(MessageLimit + 32, "[%lu] %s", static_cast<unsigned long>(code), text);
}

std::string ItemMessageText(const ItemRecord* item, const char* text) {
  if (text == nullptr) text = "";
  std::string message;
  if (item != nullptr && item->Path != nullptr) {
    // Sized to fit: a long path must not push the message out of its own text.
    message = NarrowText(item->Path);
    message += "\n  ";
  }
  message += text;
  message += '\n';
  return message;
}

void ReportLevel(int32_t level, ItemRecord* item, const char* format, ...) {
  if (DebugLevel.load() < level) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(MessageLimit, format, args);
  va_end(args);
  Hooks().ReportMessage(level, item, text.c_str());
}

void Headline(const char* format, ...) {
  if (format == nullptr) {
    Hooks().ShowHeadline(nullptr);
    return;
  }
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(MessageLimit, format, args);
  va_end(args);
  Hooks().ShowHeadline(text.c_str());
}

std::string LogLineText(const SYSTEMTIME& localTime, const char* text) {
  if (text == nullptr) text = "";
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04lu/%02lu/%02lu %02lu:%02lu:%02lu\t", static_cast<unsigned long>(localTime.wYear),
           static_cast<unsigned long>(localTime.wMonth), static_cast<unsigned long>(localTime.wDay),
           static_cast<unsigned long>(localTime.wHour), static_cast<unsigned long>(localTime.wMinute),
           static_cast<unsigned long>(localTime.wSecond));
  std::string line = stamp;
  line += text;
  // A text with its own line breaks is written as it stands, so only its first line is stamped.
  if (strchr(text, '\n') == nullptr) line += '\n';
  return line;
}
