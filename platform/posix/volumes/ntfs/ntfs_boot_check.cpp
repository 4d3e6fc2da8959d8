// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volumes/ntfs/ntfs_boot_check.h"

#include "platform/posix/little_endian.h"

namespace posix::ntfs {

bool VolumeExceedsDevice(BlockDevice& device, uint64_t* volumeBytes) {
  uint8_t boot[512];
  *volumeBytes = 0;
  if (device.Read(0, boot, sizeof boot) != 0) return false;
  const uint64_t sectorBytes = ReadLe16(boot + 0x0B), sectors = ReadLe64(boot + 0x28);
  if (sectorBytes == 0) return false;
  // Past 2^48 sectors the product could overflow; no device holds that many.
  *volumeBytes = sectors < (uint64_t(1) << 48) ? sectors * sectorBytes : UINT64_MAX;
  return *volumeBytes > device.Size();
}

}  // namespace posix::ntfs
