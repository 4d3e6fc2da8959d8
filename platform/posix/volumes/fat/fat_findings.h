// SPDX-License-Identifier: GPL-2.0-or-later
// What a FAT volume must satisfy before anything may be written to it, beyond what reading it needs:
// the layout rules of the boot sector, FAT copies in step, clean flags, no lost clusters, and folders
// whose "." and ".." and long names are as they should be. Each finding is one line for the damage
// report; any finding makes the volume read-only (docs/crash-safety.md lists them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/block_device.h"
#include "platform/posix/volumes/fat/fat_volume.h"

namespace posix::fat {

// The boot sector (its first 512 bytes), its FAT32 backup and FSInfo sector number, and the media
// byte against the first FAT entry.
void CheckBootRules(BlockDevice& device, const Geometry& g, const uint8_t* boot, const FatTable& fat,
                    std::vector<std::string>* findings);

// Every FAT copy equal to the first, and the clean and no-error bits of FAT entry 1 set.
void CheckFatCopies(BlockDevice& device, const Geometry& g, const FatTable& fat, std::vector<std::string>* findings);

// Clusters the FAT calls in use (not bad) that no node's chain holds.
void CheckLostClusters(const Geometry& g, const FatTable& fat, const std::vector<Node>& nodes,
                       std::vector<std::string>* findings);

// One folder's entries as read: "." and ".." in slots 0 and 1 naming the right clusters (none in
// the root), no dot entry elsewhere, long-name runs complete with their checksums and zero reserved
// fields, short names FAT allows, folders of size 0.
struct FolderSlots {
  const uint8_t* Bytes = nullptr;
  size_t Size = 0;
  bool IsRoot = false;
  uint32_t OwnCluster = 0;     // the folder's first cluster
  uint32_t ParentCluster = 0;  // the parent's first cluster, 0 for the root
  std::string Path;            // for the messages
};
void CheckFolderSlots(const Geometry& g, const FolderSlots& folder, std::vector<std::string>* findings);

}  // namespace posix::fat
