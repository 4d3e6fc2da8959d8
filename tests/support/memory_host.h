// SPDX-License-Identifier: GPL-2.0-or-later
// Memory volumes for tests: built from fixture text and mounted on the host in one call, with the
// provider handed back so that a test can inspect its bitmap and extents and change its faults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/volumes/memory/memory_volume.h"
#include "platform/win_api.h"

namespace testsupport {

// Builds a memory volume; a malformed fixture fails the running test and gives null.
std::shared_ptr<posix::MemoryVolume> MemoryVolumeFrom(const std::string& fixture);

// Builds and mounts it on a drive letter (L'C') of the current host, which is not reset first.
// readOnly < 0 takes the volume's own read-only flag. Null (and a test failure) when either fails.
std::shared_ptr<posix::MemoryVolume> MountMemory(wchar_t letter, const std::string& fixture,
                                                 UINT driveType = DRIVE_FIXED, int readOnly = -1);

// The same on a folder of an earlier drive, e.g. L"C:\\mnt\\data\\".
std::shared_ptr<posix::MemoryVolume> MountMemoryFolder(const std::wstring& folder, const std::string& fixture,
                                                       UINT driveType = DRIVE_FIXED, int readOnly = -1);

// What a walk of the volume's listed tree finds (metafiles are not listed, so not counted).
struct MemorySummary {
  uint64_t Files = 0;
  uint64_t Directories = 0;
  uint64_t Fragmented = 0;    // items whose real runs do not follow each other on the volume
  uint64_t ItemClusters = 0;  // real clusters of the listed items
};
MemorySummary SummarizeMemory(posix::MemoryVolume& volume);

}  // namespace testsupport
