// SPDX-License-Identifier: GPL-2.0-or-later
// Fragmented NTFS images for tests, benchmarks and demos, made by mkntfs and filled through the
// ntfs-3g FUSE driver (root and /dev/fuse needed). The layout is the driver's, so unlike the FAT
// and exFAT writers the same options give the same files but not the same bytes.
#pragma once

#include <string>

#include "tools/make_image/fat_image.h"

namespace make_image {

// Writes an NTFS image (or an MBR or GPT disk of NTFS partitions) from the options; FatBits and the
// FAT-only options are ignored. Files are written by interleaved writers, some removed and the holes
// filled by later ones; besides them a sparse file, a compressed folder (clusters of 4 KiB at most),
// a folder of many names (an index out of its record), hard links, DOS names and non-ASCII names.
bool MakeNtfsImage(const ImageOptions& options, const std::string& path, ImageResult& result, std::string& error);

}  // namespace make_image
