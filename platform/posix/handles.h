// SPDX-License-Identifier: GPL-2.0-or-later
// The POSIX layer's handle table: every HANDLE it gives out names one HandleObject.
#pragma once

#include <memory>

#include "platform/win_api.h"

namespace posix {

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // FlushFileBuffers on the handle; 0 or a Windows error code.
  virtual DWORD Flush() { return ERROR_INVALID_FUNCTION; }
};

// Registers an object and returns its new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE NewHandle(std::unique_ptr<HandleObject> object);

// The object of a handle, or null when the handle is not open.
HandleObject* LookupHandle(HANDLE handle);

// The object of a handle when it is of type T, else null.
template <class T>
T* HandleAs(HANDLE handle) {
  return dynamic_cast<T*>(LookupHandle(handle));
}

}  // namespace posix
