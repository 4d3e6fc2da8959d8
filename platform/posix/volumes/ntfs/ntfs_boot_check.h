// SPDX-License-Identifier: GPL-2.0-or-later
// What the NTFS provider checks of the boot sector before libntfs-3g sees it: the library takes
// a volume larger than its device, and its cluster count then sizes the bitmap read at open.
#pragma once

#include <cstdint>

#include "platform/posix/block_device.h"

namespace posix::ntfs {

// Whether the boot sector gives the volume (its sectors times their size, into *volumeBytes) more
// bytes than the device holds. A boot sector not shaped like NTFS's, or one that cannot be read, is
// left to the library to refuse.
bool VolumeExceedsDevice(BlockDevice& device, uint64_t* volumeBytes);

}  // namespace posix::ntfs
