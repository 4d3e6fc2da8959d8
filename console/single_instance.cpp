// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/single_instance.h"

#include <string>

#include "console/console_hooks.h"
#include "engine/messages.h"

#ifdef _WIN32
// The check reads the narrow process entry whatever UNICODE selects.
#undef PROCESSENTRY32
#undef Process32First
#undef Process32Next
#endif

namespace {

// The check's messages are level-0 messages without an item.
void Say(const std::string& text) { ConsoleReportMessage(0, nullptr, text.c_str()); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The loop ends with the shorter name, so the last comparison is true only when both end together:
// "defrag.ex" against "defrag.exe" leaves a terminator against 'e' and gives false.
bool SameExecutableName(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  }
  return *a == *b;
}

// Makes two passes over one snapshot: the first finds the own name by process id, the second
// compares the other processes with it. A single pass could meet another process while the own
// name is still unknown.
bool CheckSingleInstance() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    Say(FormatMessage512("Cannot get process snapshot: %s", SystemErrorText(GetLastError()).c_str()));
    return false;
  }
  const DWORD ownId = GetCurrentProcessId();
  std::string ownName;
  PROCESSENTRY32 entry{};
  // Process32First fails unless dwSize holds the structure's size.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == ownId) {
      ownName = entry.szExeFile;
      break;
    }
  }
  if (ownName.empty()) {
    CloseHandle(snapshot);
    Say(FormatMessage512("Cannot find my own name in the process list: %s", ownName.c_str()));
    return false;
  }
  entry = PROCESSENTRY32{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    // Without this skip the program would match its own entry and refuse every run.
    if (entry.th32ProcessID == ownId) continue;
    if (SameExecutableName(entry.szExeFile, ownName.c_str()) || SameExecutableName(entry.szExeFile, "defrag.exe") ||
        SameExecutableName(entry.szExeFile, "windefrag.exe")) {
      // The entry is a local copy, so its name can still be printed once the snapshot is closed.
      CloseHandle(snapshot);
      Say(FormatMessage512("I am already running: %s", entry.szExeFile));
      return false;
    }
  }
  CloseHandle(snapshot);
  return true;
}
