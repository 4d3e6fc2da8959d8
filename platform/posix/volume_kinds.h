// SPDX-License-Identifier: GPL-2.0-or-later
// The file systems that image sources know, probed in turn on the first sector of each volume. A
// new provider adds its line to the table in volume_kinds.cpp; nothing else needs to know it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/block_device.h"
#include "platform/posix/volume_provider.h"

namespace posix {

// What opening one volume found.
struct OpenedVolume {
  std::shared_ptr<VolumeProvider> Provider;  // null when the volume cannot be mounted
  std::string Description;                   // what was found, e.g. "FAT32", "exFAT", "NTFS", "unknown"
  std::vector<std::string> Problems;         // damage found while opening; the volume is then read-only
  std::string Error;                         // why the volume cannot be used (Provider null)
};

inline constexpr size_t kBootSectorBytes = 512;

struct VolumeKind {
  const char* Name;  // "FAT", "exFAT", "NTFS"
  // Whether a volume's first kBootSectorBytes bytes are this file system's.
  bool (*Recognizes)(const uint8_t* bootSector);
  // Opens a volume it recognized. Null for a file system that is known but cannot be mounted.
  OpenedVolume (*Open)(std::shared_ptr<BlockDevice> device);
};

// In probing order.
const std::vector<VolumeKind>& VolumeKinds();

// The first kind that recognizes the sector, or null.
const VolumeKind* RecognizeVolume(const uint8_t* bootSector);

}  // namespace posix
