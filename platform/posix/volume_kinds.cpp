// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volume_kinds.h"

#include <algorithm>

#include "platform/posix/volumes/exfat/exfat_volume.h"
#include "platform/posix/volumes/fat/fat_volume.h"
#ifdef VANTRELO_HAVE_NTFS
#include "platform/posix/volumes/ntfs/ntfs_volume.h"
#endif

namespace posix {

namespace {

// The OEM name at byte 3, which these file systems require.
bool HasOemName(const uint8_t* sector, const char (&name)[9]) {
  return std::equal(sector + 3, sector + 11, reinterpret_cast<const uint8_t*>(name));
}

bool IsNtfsBootSector(const uint8_t* sector) { return HasOemName(sector, "NTFS    "); }

}  // namespace

const std::vector<VolumeKind>& VolumeKinds() {
  // The file systems named at byte 3 come first: FAT's test is looser and would take some of them.
  static const std::vector<VolumeKind> kinds = {
      {"exFAT", exfat::IsExfatBootSector, exfat::OpenExfatVolume},
#ifdef VANTRELO_HAVE_NTFS
      {"NTFS", IsNtfsBootSector, ntfs::OpenNtfsVolume},
#else
      {"NTFS", IsNtfsBootSector, nullptr},
#endif
      {"FAT", fat::IsFatBootSector, fat::OpenFatVolume},
  };
  return kinds;
}

const VolumeKind* RecognizeVolume(const uint8_t* bootSector) {
  for (const VolumeKind& kind : VolumeKinds())
    if (kind.Recognizes(bootSector)) return &kind;
  return nullptr;
}

}  // namespace posix
