// SPDX-License-Identifier: GPL-2.0-or-later
// NTFS images for the tests: built with mkntfs and filled through the ntfs-3g FUSE driver, and read
// back for the expected figures with libntfs-3g mounted straight on the file (not through the provider).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/image_manifest.h"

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

// One line of the image maker's manifest: an item as it was written.
using ManifestEntry = fatcheck::ManifestLine;

// Runs make_image --ntfs with `options` ("--size 128M --cluster 4096 ...") and reads its manifest.
bool BuildImage(const std::string& image, const std::string& options, std::vector<ManifestEntry>* manifest,
                std::string* error);
// A digest of an image's bytes and of where its holes are, read without loading it whole.
uint64_t ImageDigest(const std::string& path);
std::vector<std::string> PathsOf(const std::vector<ManifestEntry>& manifest, uint32_t partition = 0);
// Writes \hiberfil.sys starting with "hibr", as a hibernated Windows leaves it, through the library.
bool MarkHibernated(const std::string& image, std::string* error);
// Writes both restart pages of $LogFile as a volume in use leaves them (a client open, not clean),
// and checks that the library reads them so.
bool MarkLogFileOpen(const std::string& image, std::string* error);
// Sets the dirty flag through the library.
bool MarkDirty(const std::string& image, std::string* error);
bool Read(const std::string& image, const std::vector<std::string>& paths, VolumeReading* out, std::string* error);
bool FuseAvailable();

}  // namespace ntfstest
