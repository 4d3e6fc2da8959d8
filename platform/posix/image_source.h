// SPDX-License-Identifier: GPL-2.0-or-later
// Host image files and block devices holding volumes, whole or partitioned (MBR, GPT).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/volume_kinds.h"

namespace posix {

// One volume of a source: what its provider found (Provider null for a partition that holds no
// volume that can be mounted), and where it lies.
struct SourceVolume : OpenedVolume {
  int PartitionNumber = 0;       // 0: the source has no partition table; else 1-based
  UINT DriveType = DRIVE_FIXED;  // DRIVE_REMOVABLE for a device the kernel calls removable
  uint64_t Offset = 0;           // where the volume starts on the source, in bytes
  std::string ReadOnlyReason;    // why the source could be opened only for reading, else empty
};

// Opens a host image file or block device (locked for this process) and lists its volumes: one
// entry for a source without a partition table, else one per partition in table order. Returns
// false with a one-line reason in *error when the source cannot be opened at all.
bool OpenImageSource(const std::string& hostPath, std::vector<SourceVolume>* volumes, std::string* error);

// A dry run: from now on every source is opened read-only and each of its volumes gets a
// copy-on-write overlay (overlay_device.h), so that moves work as usual and nothing is written.
void SetDryRun(bool on);
bool IsDryRun();

// True when hostPath names an existing regular file or block device.
bool IsHostImage(const std::string& hostPath);

// The host path of a source and the partition it names ("disk.img@2" gives disk.img and 2); 0 and
// the whole text when it names none (also when the whole text is itself an image's name).
int SplitPartitionSuffix(const std::string& source, std::string* path);

// True when hostPath is a regular file that starts with a volume boot sector (FAT, exFAT, NTFS)
// or a partition table: an image, whatever its name.
bool HoldsFileSystem(const std::string& hostPath);

// Whether the kernel calls a block device removable, from its sysfs folder (/sys/dev/block/M:m); a
// partition answers for the disk it is on.
bool SysfsSaysRemovable(const std::string& sysBlockDir);

// The lines that report a volume mounted read-only once: why it cannot be written, or each problem of
// a damaged one and then the advice to run fsck.fat -a. source names it for the user ("'disk.img'",
// "'disk.img' partition 2"). Empty for a writable volume.
std::vector<std::string> DamageReport(const std::string& source, const SourceVolume& volume);

// One line saying why a partition was not mounted ("... holds NTFS; only FAT12, FAT16, FAT32 and
// exFAT volumes can be mounted").
std::string UnmountableReason(const std::string& source, const SourceVolume& volume);

}  // namespace posix
