// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volumes/ntfs/ntfs_boot_check.h"

#include "platform/posix/little_endian.h"

namespace posix::ntfs {

bool VolumeExceedsDevice(BlockDevice& device, uint64_t* volumeBytes) {
  uint8_t boot[512];
  *volumeBytes = 0;
  if (device.Read(0, boot, sizeof boot) != 0) return false;
  const uint64_t sectorBytes = ReadLe16(boot + 0x0B), sectors = ReadLe64(boot + 0x28);
  // Only a boot sector shaped like NTFS's has its size there: a sector size of 256 to 4096 bytes and
  // the FAT fields that NTFS leaves zero (reserved sectors, FATs, root entries, both sector counts,
  // sectors per FAT).
  const bool shaped = sectorBytes >= 256 && sectorBytes <= 4096 && (sectorBytes & (sectorBytes - 1)) == 0 &&
                      ReadLe16(boot + 0x0E) == 0 && boot[0x10] == 0 && ReadLe16(boot + 0x11) == 0 &&
                      ReadLe16(boot + 0x13) == 0 && ReadLe16(boot + 0x16) == 0 && ReadLe32(boot + 0x20) == 0;
  if (!shaped) return false;
  // Past 2^48 sectors the product could overflow; no device holds that many.
  *volumeBytes = sectors < (uint64_t(1) << 48) ? sectors * sectorBytes : UINT64_MAX;
  return *volumeBytes > device.Size();
}

}  // namespace posix::ntfs
