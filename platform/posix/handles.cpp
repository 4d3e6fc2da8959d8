// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace posix {

namespace {

// Hands out numeric handles for objects it owns. NewHandle stores an object under a fresh value,
// LookupHandle lends a raw pointer to it, and CloseHandle takes the entry out. One mutex guards
// both the map and the counter; Flush and the destructor run without it.
std::mutex TableLock;
std::unordered_map<uintptr_t, std::unique_ptr<HandleObject>>& Table() {
  static std::unordered_map<uintptr_t, std::unique_ptr<HandleObject>> table;
  return table;
}
// Values run 0x1000, 0x1004, 0x1008 and so on; closing a handle does not put its value back into
// use.
uintptr_t NextHandleValue = 0x1000;

}  // namespace

HANDLE NewHandle(std::unique_ptr<HandleObject> object) {
  std::lock_guard<std::mutex> lock(TableLock);
  const uintptr_t value = NextHandleValue;
  NextHandleValue += 4;
  Table()[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

// The table keeps ownership, so the pointer is good only until the handle is closed.
HandleObject* LookupHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(TableLock);
  auto found = Table().find(reinterpret_cast<uintptr_t>(handle));
  return found == Table().end() ? nullptr : found->second.get();
}

}  // namespace posix

BOOL CloseHandle(HANDLE handle) {
  std::unique_ptr<posix::HandleObject> closing;
  {
    std::lock_guard<std::mutex> lock(posix::TableLock);
    auto found = posix::Table().find(reinterpret_cast<uintptr_t>(handle));
    if (found == posix::Table().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Destroying the object under the lock would deadlock if its destructor closed another handle.
    closing = std::move(found->second);
    posix::Table().erase(found);
  }
  return TRUE;  // the object is destroyed outside the lock
}

BOOL FlushFileBuffers(HANDLE handle) {
  posix::HandleObject* object = posix::LookupHandle(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const DWORD error = object->Flush();
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
