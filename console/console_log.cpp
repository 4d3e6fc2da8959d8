// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/console_log.h"

#include <cstring>

#include "console/log_name_refusal.h"
#include "engine/messages.h"
#include "platform/win_api.h"

namespace {

constexpr size_t LogNameLimit = 259;  // characters before the terminator of a MAX_PATH buffer

std::string CurrentLogName;
FILE* Output = nullptr;
const LineGuard* Guard = nullptr;

void AppendToLog(const std::string& name, const char* text) {
  SYSTEMTIME now;
  GetLocalTime(&now);
#ifdef _WIN32
  // Windows text files end their lines with a carriage return and a line feed.
  std::string line;
  for (const char c : LogLineText(now, text)) {
    if (c == '\n' && (line.empty() || line.back() != '\r')) line += '\r';
    line += c;
  }
#else
  const std::string line = LogLineText(now, text);
#endif
  // Append-only access: every write lands at the end, even beside another writer. Closing hands the
  // line to the system; a disk flush per line would only slow verbose runs down.
  HANDLE file = CreateFileA(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;  // skipped for this line; the console already has it
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void ConsoleLogLine(const char* text) {
  if (text == nullptr) text = "";
  FILE* out = Output ? Output : stdout;
  if (Guard) Guard->BeforeLine();
  fputs(text, out);
  if (strchr(text, '\n') == nullptr) fputc('\n', out);
  // Flushed per line: a stop by signal must not lose what was already said.
  fflush(out);
  if (Guard) Guard->AfterLine();
  if (!CurrentLogName.empty()) AppendToLog(CurrentLogName, text);
}

void ErrorLine(const std::string& text) {
  if (Guard) Guard->BeforeLine();
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
  if (Guard) Guard->AfterLine();
}

void SetLineGuard(const LineGuard* guard) { Guard = guard; }

void SetLogFileName(const std::string& name) { CurrentLogName = name; }

const std::string& LogFileName() { return CurrentLogName; }

void SetConsoleOutput(FILE* output) { Output = output; }

std::string DefaultLogName(const std::string& programPath) {
  static const char Extension[] = ".exe";
  for (size_t at = 0; at + 4 <= programPath.size(); ++at) {
    bool match = true;
    for (size_t k = 0; k < 4 && match; ++k) match = LowerAscii(programPath[at + k]) == Extension[k];
    if (match) return programPath.substr(0, at) + ".log";
  }
  return std::string();
}

void UseDefaultLogFile() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path that did not fit is not the program's path.
  if (length == 0 || length >= MAX_PATH) {
    CurrentLogName.clear();
    return;
  }
  CurrentLogName = DefaultLogName(std::string(path, length));
  if (!CurrentLogName.empty()) DeleteFileA(CurrentLogName.c_str());
}

bool LogNameFromArgument(const std::wstring& value, std::string* name) {
  name->clear();
  if (value.empty()) return true;
  const int wideLength = static_cast<int>(value.size());
  BOOL substituted = FALSE;
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL* substitutedOut = &substituted;
#ifdef _WIN32
  // A UTF-8 code page holds every character and takes neither the flag nor the question.
  if (GetACP() == CP_UTF8) flags = 0, substitutedOut = nullptr;
#endif
  const int size = WideCharToMultiByte(CP_ACP, flags, value.data(), wideLength, nullptr, 0, nullptr, substitutedOut);
  if (size <= 0 || substituted) return false;
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, flags, value.data(), wideLength, narrow.data(), size, nullptr, substitutedOut);
  if (substituted || narrow.size() > LogNameLimit || narrow.find('\0') != std::string::npos) return false;
  *name = narrow;
  return true;
}

void ApplyLogArgument(const std::wstring& value, const std::vector<std::wstring>& items) {
  std::string name;
  if (!LogNameFromArgument(value, &name)) {
    CurrentLogName.clear();
    ConsoleLogLine(
        "The log file name is longer than 259 characters or holds characters the code page cannot hold: no log "
        "file is written.");
    return;
  }
  const std::string refusal = name.empty() ? std::string() : LogNameRefusal(name, items);
  if (!refusal.empty()) {
    CurrentLogName.clear();
    ConsoleLogLine(refusal.c_str());
    return;
  }
  CurrentLogName = name;
  if (!CurrentLogName.empty()) DeleteFileA(CurrentLogName.c_str());
}
