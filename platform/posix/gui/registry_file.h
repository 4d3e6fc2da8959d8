// SPDX-License-Identifier: GPL-2.0-or-later
// HKEY_CURRENT_USER as a text file in the form of a registry export:
//
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\Control Panel\Screen Saver.Vantrelo]
//   "LastRun"="1700000000"
//
// UTF-8; in quoted text \\ stands for a backslash, \" for a quote and \n for a line feed. The file
// is $XDG_CONFIG_HOME/vantrelo/user.reg (default ~/.config/vantrelo/user.reg). Nothing is cached:
// every read parses the file anew. Every change is a read-modify-write under an advisory lock,
// written to a temporary file, flushed and renamed over the old one, so a killed process or a
// second writer never leaves a torn file or loses the other's values. A file that cannot be
// parsed is kept aside under a new name (user.reg.damaged-N) before the next change.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/win_api.h"

namespace posix::registry {

// Orders names as the registry compares them: without regard to ASCII case.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

struct Value {
  DWORD Type = 1;     // REG_SZ or REG_DWORD
  std::wstring Text;  // REG_SZ: UTF-16 units
  DWORD Number = 0;   // REG_DWORD
};

using Values = std::map<std::wstring, Value, NameLess>;  // "" is the key's default value
using Keys = std::map<std::wstring, Values, NameLess>;   // full paths, "HKEY_CURRENT_USER\..."

// The file's path, from the environment.
std::string UserFilePath();
// The system's file of machine keys, read only: $VANTRELO_SYSTEM_REGISTRY, by default
// /etc/vantrelo/system.reg.
std::string SystemFilePath();

// Parses the text of a file; false when it is not in the form above.
bool ParseRegistryText(const std::string& text, Keys* keys);
std::string RenderRegistryText(const Keys& keys);

// Reads the file: ERROR_SUCCESS (a missing file reads as no keys), ERROR_BADDB when it cannot be
// parsed, or the Windows error of the failed read.
DWORD LoadKeys(Keys* keys);
DWORD LoadKeysFrom(const std::string& path, Keys* keys);

// Changes the file under its lock: loads it (a damaged one is first kept aside, and *foundDamage
// says so), lets change() edit the keys, and writes the result when change() returns true.
// ERROR_SUCCESS or the Windows error of what failed.
DWORD UpdateKeys(const std::function<bool(Keys&)>& change, bool* foundDamage);

}  // namespace posix::registry
