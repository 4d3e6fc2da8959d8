// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volume_stop.h"

#include <atomic>

namespace posix {

namespace {
std::atomic<VolumeStopNotice> installed{nullptr};
}  // namespace

void SetVolumeStopNotice(VolumeStopNotice notice) { installed.store(notice); }

void NoticeVolumeStop(const std::string& line) {
  // Loads the pointer once, so the test and the call use the same notice even if it is replaced
  // meanwhile.
  if (const VolumeStopNotice notice = installed.load()) notice(line);
}

}  // namespace posix
