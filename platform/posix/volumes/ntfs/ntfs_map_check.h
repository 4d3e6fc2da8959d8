// SPDX-License-Identifier: GPL-2.0-or-later
// Whether an NTFS volume's files and its cluster bitmap agree, checked once at open: a move trusts
// the bitmap for where it may write, so a file on clusters marked free, or two files on one cluster,
// would let a move overwrite a file.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/posix/volumes/ntfs/ntfs_library.h"

namespace posix::ntfs {

// True when every item's runs lie inside the volume, on clusters the bitmap marks used, and no
// cluster belongs to two records (the names of a hard-linked file share theirs). Runs that cannot be
// read are left to the reads that need them.
bool RunsAgreeWithBitmap(NtfsLibrary& library, const std::unordered_map<uint64_t, NtfsItem>& items);

}  // namespace posix::ntfs
