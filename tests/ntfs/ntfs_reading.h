// SPDX-License-Identifier: GPL-2.0-or-later
// NTFS images for the tests: built with mkntfs and filled through the ntfs-3g FUSE driver, and read
// back for the expected figures with libntfs-3g mounted straight on the file (not through the provider).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ntfstest {

struct ItemReading {
  std::string Path;  // below the root, '/' between parts
  bool Folder = false;
  uint64_t Clusters = 0;   // allocated clusters of $DATA (files) or $I30 (folders)
  uint64_t Fragments = 0;  // runs that do not follow the previous one on the disk
  uint64_t Size = 0;
};

struct VolumeReading {
  uint64_t TotalClusters = 0, FreeClusters = 0;
  uint32_t ClusterBytes = 0, RecordBytes = 0;
  int64_t MftStart = 0, MirrorStart = 0, ZoneStart = 0, ZoneEnd = 0, MftValidLength = 0;
  std::vector<uint8_t> Bitmap;  // $Bitmap, one bit per cluster
  std::vector<ItemReading> Items;
};

// A volume of `mib` MiB with interleaved (fragmented) files, a folder of many names, a file with a DOS
// name and a small resident one. *paths receives every item written. False with *error.
bool BuildImage(const std::string& image, const std::string& mountPoint, uint32_t mib, std::vector<std::string>* paths,
                std::string* error);
// Writes "hibr" at the start of \hiberfil.sys, as a hibernated Windows leaves it.
bool MarkHibernated(const std::string& image, const std::string& mountPoint, std::string* error);
// Writes both restart pages of $LogFile as a volume in use leaves them (a client open, not clean),
// and checks that the library reads them so.
bool MarkLogFileOpen(const std::string& image, std::string* error);
// Sets the dirty flag through the library.
bool MarkDirty(const std::string& image, std::string* error);
bool Read(const std::string& image, const std::vector<std::string>& paths, VolumeReading* out, std::string* error);
bool FuseAvailable();

}  // namespace ntfstest
