// SPDX-License-Identifier: GPL-2.0-or-later
// Files of the host itself (the log file, the standard streams) behind Windows handles.
#pragma once

#include "platform/posix/handles.h"

namespace posix {

class HostFile : public HandleObject {
 public:
  HostFile(int descriptor, bool ownsDescriptor) : Descriptor_(descriptor), Owns_(ownsDescriptor) {}
  ~HostFile() override;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  int Descriptor() const { return Descriptor_; }
  DWORD Flush() override;

 private:
  int Descriptor_;
  bool Owns_;  // the standard streams stay open when their handle is closed
};

// The Windows error code for an errno value of a host file call.
DWORD HostFileError(int error);

}  // namespace posix
