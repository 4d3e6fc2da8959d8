// SPDX-License-Identifier: GPL-2.0-or-later
// The program's own file: the real executable path, as the kernel knows it.
#include <unistd.h>

#include <cstring>

#include "platform/win_api.h"

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);  // only the program itself is a module here
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    fileName[0] = 0;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  size_t full = static_cast<size_t>(length);
  // A program file replaced while it runs reads back with this mark; the path is still its own.
  static const char Deleted[] = " (deleted)";
  const size_t mark = sizeof Deleted - 1;
  if (full > mark && memcmp(path + full - mark, Deleted, mark) == 0) full -= mark;
  // As on Windows: a path that does not fit is cut, terminated, and the whole size returned.
  if (full >= size) {
    memcpy(fileName, path, size - 1);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(fileName, path, full);
  fileName[full] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(full);
}
