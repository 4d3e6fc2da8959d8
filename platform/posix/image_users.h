// SPDX-License-Identifier: GPL-2.0-or-later
// Other programs that use an image file or block device: a file-system driver in user space (FUSE:
// fusefat, exfat-fuse, ntfs-3g) serving it as a mounted volume, or any program holding it open for
// writing. Changing a volume under either destroys it, so such a source is refused.
#pragma once

#include <sys/stat.h>

#include <string>

namespace posix {

// Empty when nobody else uses the source, else what uses it, for one line: "it is mounted on /mnt/x
// (fuse.fusefat, served by fusefat, process 1234)" or "it is open for writing by mcopy (process 99)".
std::string OtherUserOf(const struct stat& source);

// A field of /proc/self/mountinfo, whose blanks and backslashes are escaped as octal.
std::string UnescapeMountField(const std::string& field);

}  // namespace posix
