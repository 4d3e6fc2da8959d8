// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/saver_log.h"

#include "engine/messages.h"
#include "platform/win_api.h"
#include "saver/saver_state.h"

namespace {

// Derives the log's name from the program path and appends timestamped lines to that file. The
// name is kept in Saver.LogFileName, which SaverLogLine reads afresh for each line, so a changed
// or emptied name takes effect at once. The search folds only ASCII letters of the text, so its
// needle must be lower case.
size_t FindIgnoringCase(const std::string& text, const char* lowerNeedle) {
  const std::string needle(lowerNeedle);
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    size_t k = 0;
    while (k < needle.size()) {
      char c = text[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle[k]) break;
      ++k;
    }
    if (k == needle.size()) return at;
  }
  return std::string::npos;
}

}  // namespace

std::string LogNameForProgram(const std::string& programPath) {
  // ".exe" wins even when ".scr" comes earlier: "a.scr.exe" gives "a.scr.log", and "Saver.SCR"
  // gives "Saver.log".
  size_t at = FindIgnoringCase(programPath, ".exe");
  if (at == std::string::npos) at = FindIgnoringCase(programPath, ".scr");
  if (at == std::string::npos) return std::string();
  return programPath.substr(0, at) + ".log";
}

void SaverLogLine(const char* text) {
  // Only the worker thread logs, and after the window has started only it changes the name.
  const std::string name = Saver.LogFileName;
  if (name.empty()) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
#ifdef _WIN32
  // Windows text files end their lines with a carriage return and a line feed.
  std::string line;
  for (const char c : LogLineText(now, text == nullptr ? "" : text)) {
    // Adds a carriage return only where none precedes, so "a\nb\r\n" becomes "a\r\nb\r\n".
    if (c == '\n' && (line.empty() || line.back() != '\r')) line += '\r';
    line += c;
  }
#else
  const std::string line = LogLineText(now, text == nullptr ? "" : text);
#endif
  // Append access puts each write at the end of the file, and OPEN_ALWAYS creates a missing log.
  HANDLE file = CreateFileA(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  // Flushed line by line, so the last entries survive if the process ends abruptly.
  FlushFileBuffers(file);
  CloseHandle(file);
}
