// SPDX-License-Identifier: GPL-2.0-or-later
// A copy-on-write layer over a block device, for a dry run: every write lands in a sparse
// temporary file at the same offset and later reads see it, while the device below is only read.
// The temporary file has no name from the moment it is made, so nothing of it is left behind
// however the process ends.
#pragma once

#include <memory>
#include <string>

#include "platform/posix/block_device.h"

namespace posix {

// Null with *error set when no temporary file can be made (in $TMPDIR, else /tmp).
std::shared_ptr<BlockDevice> MakeOverlayDevice(std::shared_ptr<BlockDevice> below, std::string* error);

}  // namespace posix
