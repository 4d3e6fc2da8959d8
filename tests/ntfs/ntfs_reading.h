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
  uint64_t Clusters = 0;                            // allocated clusters of $DATA (files) or $I30 (folders)
  uint64_t Fragments = 0;                           // runs that do not follow the previous one on the disk
  int64_t FirstLcn = -1;                            // of the first run that holds clusters
  uint32_t Attributes = 0;                          // the standard information's flags
  uint64_t Created = 0, Written = 0, Accessed = 0;  // 100 ns since 1601
  uint64_t Size = 0;
};

struct VolumeReading {
  uint64_t TotalClusters = 0, FreeClusters = 0;
  uint32_t ClusterBytes = 0, RecordBytes = 0;
  int64_t MftStart = 0, MirrorStart = 0, ZoneStart = 0, ZoneEnd = 0, MftValidLength = 0;
  std::vector<uint8_t> Bitmap;  // $Bitmap, one bit per cluster
  std::vector<ItemReading> Items;

  // The zones the engine keeps free and counts as used: the MFT, its zone and the mirror's span of
  // the MFT's valid length, [start, end) each.
  std::vector<std::pair<int64_t, int64_t>> Zones() const {
    const int64_t mft = MftValidLength / int64_t(ClusterBytes);
    return {{MftStart, MftStart + mft}, {ZoneStart, ZoneEnd}, {MirrorStart, MirrorStart + mft}};
  }
  bool InZones(int64_t lcn) const {
    for (const auto& [start, end] : Zones())
      if (lcn >= start && lcn < end) return true;
    return false;
  }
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
// Spoils the update sequence of the MFT record of `path` ("": of $MFT itself), as a torn write leaves it.
bool BreakUpdateSequence(const std::string& image, const std::string& path, std::string* error);
// Sets the dirty flag through the library.
bool MarkDirty(const std::string& image, std::string* error);
bool Read(const std::string& image, const std::vector<std::string>& paths, VolumeReading* out, std::string* error);
bool FuseAvailable();
// Reads every file of the manifest's partition through a fresh read-only ntfs-3g mount and compares
// its bytes with the manifest's hash. False with the paths that differ (or why it cannot) in *error.
bool ContentsMatch(const std::string& image, const std::vector<ManifestEntry>& manifest, uint32_t partition,
                   const std::string& mountPoint, std::string* error);

}  // namespace ntfstest
