// SPDX-License-Identifier: GPL-2.0-or-later
// Console items that name host image files or block devices (POSIX only).
#pragma once

#include <string>
#include <vector>

namespace posix {

enum class HostItemResult {
  NotAnImage,  // hand the item on unchanged
  Mounted,     // *handOn holds the drive items to pass to the engine, one per FAT volume
  Failed,      // *message holds one clear line; skip the item
};

// An item that is not a drive path and whose text, or whose text up to a ":\" or ":/", is an
// existing host image file or block device is mounted on the first free letter(s) from C:.
// *announcements receives the lines to show through LogLine ("Mounted 'disk.img' as E:" and any
// damage reports).
HostItemResult ResolveHostItem(const std::wstring& item, std::vector<std::wstring>* handOn,
                               std::vector<std::string>* announcements, std::string* message);

// Why an item that ResolveHostItem handed on unchanged names nothing the engine can find, in one
// line for the user: a host path that does not exist, a folder or device of the host that is no
// image, a drive letter the host does not have. Empty when the item may name something.
std::string UnknownItemReason(const std::wstring& item);

// The host path of the image file or block device that an item names (as ResolveHostItem finds
// it), or empty when it names none.
std::string ItemImagePath(const std::wstring& item);

}  // namespace posix
