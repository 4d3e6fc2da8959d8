// SPDX-License-Identifier: GPL-2.0-or-later
// The program's own path in wide form, and the short and long path forms, which are one and the
// same on a POSIX file system.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/posix/utf16_text.h"
#include "platform/win_gui.h"

namespace {

DWORD CopyPath(const std::wstring& path, LPWSTR out, DWORD size) {
  // As on Windows: the size with the terminator when it does not fit, the length when it does.
  if (out == nullptr || size <= path.size()) return static_cast<DWORD>(path.size() + 1);
  wmemcpy(out, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  char narrow[4096];
  const DWORD length = GetModuleFileNameA(module, narrow, sizeof narrow);
  if (length == 0 || length >= sizeof narrow) return 0;
  const std::wstring wide = posix::WideOfUtf8(std::string(narrow, length));
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (wide.size() >= size) {
    wmemcpy(fileName, wide.c_str(), size - 1);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wmemcpy(fileName, wide.c_str(), wide.size() + 1);
  return static_cast<DWORD>(wide.size());
}

static DWORD SamePathIfItExists(LPCWSTR path, LPWSTR out, DWORD size) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring wide(path);
  struct stat info {};
  if (stat(posix::Utf8Of(wide).c_str(), &info) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return CopyPath(wide, out, size);
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size) {
  return SamePathIfItExists(longPath, shortPath, size);
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size) {
  return SamePathIfItExists(shortPath, longPath, size);
}
