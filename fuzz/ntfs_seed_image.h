// SPDX-License-Identifier: GPL-2.0-or-later
// Small NTFS images for the volume fuzz target's seeds and its replay test.
#pragma once

#include <cstdint>
#include <string>

namespace volumefuzz {

// mkntfs on a new file of sizeKiB KiB, then, through the ntfs-3g FUSE driver where this machine
// allows it (root and /dev/fuse), nested folders and one of many names (an index allocation), files
// grown in turn (fragmented), a sparse file, a compressed folder's file, a hard link, a DOS name, a
// named stream and a resident file. Contents are zeros where only the layout matters, so that the
// sparse seed stays small. *filled tells whether the driver wrote the items. False with *error.
bool MakeNtfsSeedImage(const std::string& image, uint32_t sizeKiB, uint32_t clusterBytes, bool* filled,
                       std::string* error);

}  // namespace volumefuzz
