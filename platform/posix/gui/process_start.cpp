// SPDX-License-Identifier: GPL-2.0-or-later
// CreateProcessW for the programs the screen saver starts: the application name is the program,
// the command line after the program's own (quoted) name gives its arguments. Nothing is waited
// for: a child that ends before the dialog does waits to be reaped until the dialog's process ends
// (changing how the whole process treats its children would break those who wait for theirs).
#include <spawn.h>

#include <string>
#include <vector>

#include "platform/posix/utf16_text.h"
#include "platform/win_gui.h"

extern char** environ;

namespace {

// Arguments split at blanks outside double quotes; the quotes themselves are dropped.
std::vector<std::string> SplitArguments(const std::wstring& text) {
  std::vector<std::string> arguments;
  std::wstring current;
  bool quoted = false;
  bool any = false;
  for (wchar_t c : text) {
    if (c == L'"') {
      quoted = !quoted;
      any = true;
    } else if ((c == L' ' || c == L'\t') && !quoted) {
      if (any) arguments.push_back(posix::Utf8Of(current));
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) arguments.push_back(posix::Utf8Of(current));
  return arguments;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD, void*, LPCWSTR, STARTUPINFOW*, PROCESS_INFORMATION* process) {
  if (applicationName == nullptr || applicationName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // never a program picked out of the command line
    return FALSE;
  }
  std::string program = posix::Utf8Of(applicationName);
  for (char& c : program) c = c == '\\' ? '/' : c;
  std::vector<std::string> arguments = SplitArguments(commandLine != nullptr ? commandLine : L"");
  if (arguments.empty()) arguments.push_back(program);
  arguments[0] = program;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (process != nullptr) *process = PROCESS_INFORMATION{nullptr, nullptr, static_cast<DWORD>(child), 0};
  return TRUE;
}
