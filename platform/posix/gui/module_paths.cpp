// The program's own path in wide form, and the short and long path forms, which are one and the
// same on a POSIX file system.
#include <sys/stat.h>

#include <cstring>
#include <string>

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
  const int units = MultiByteToWideChar(CP_UTF8, 0, narrow, static_cast<int>(length), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, narrow, static_cast<int>(length), wide.data(), units);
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
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), bytes, nullptr, nullptr);
  struct stat info {};
  if (stat(narrow.c_str(), &info) != 0) {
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
