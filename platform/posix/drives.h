// SPDX-License-Identifier: GPL-2.0-or-later
// The host model of the POSIX layer: drive letters, volume GUID names, folder mount points.
// Every volume and file call of win_api.h resolves through the current host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/volume_provider.h"

namespace posix {

// Empties the host: no drives (tests build their own machines).
void ResetHost();

// Adds drive letter ('A'...'Z', either case). provider may be null: a drive without a volume (an empty
// CD drive).
// Returns 0 or a Windows error code (ERROR_ALREADY_EXISTS, ERROR_INVALID_DRIVE).
DWORD AddDrive(wchar_t letter, UINT driveType, bool readOnly, std::shared_ptr<VolumeProvider> provider);

// Mounts a volume on a folder of an earlier drive, e.g. L"C:\\mnt\\data\\" (trailing backslash). The
// folder's parent must exist; the folder itself is listed as a reparse point whether it exists or not.
// Returns 0 or ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS, ERROR_DIRECTORY (a file), ERROR_NOT_READY.
DWORD AddMountFolder(const std::wstring& folder, UINT driveType, bool readOnly,
                     std::shared_ptr<VolumeProvider> provider);

// The first letter from C: that has no drive, or 0 when all are taken.
wchar_t FirstFreeLetter();

// Builds the host from VANTRELO_DRIVES when it is set. Returns false with one line naming the
// entry in *error for a malformed entry or a source that cannot be opened. *problems receives the
// damage reports of sources mounted read-only, for the caller to show once.
bool BuildHostFromEnvironment(std::string* error, std::vector<std::string>* problems);

// The host files and devices that the entries of VANTRELO_DRIVES take their volumes from (image
// files, block devices, memory fixtures), as named there; malformed entries are left out.
std::vector<std::string> DriveSourcePaths();

}  // namespace posix
