// SPDX-License-Identifier: GPL-2.0-or-later
// A deterministic exFAT image writer for tests, benchmarks and demos. Like the FAT writer it shares
// no code with the provider: its images are an independent check of what the provider reads.
#pragma once

#include <string>

#include "tools/make_image/fat_image.h"

namespace make_image {

// Writes an exFAT image (or an MBR disk of exFAT partitions) from the options the FAT writer takes;
// FatBits and the FAT-only options are ignored. Files of several clusters are laid out contiguous
// (NoFatChain) or, the Fragment share of them, in two to four chained pieces.
bool MakeExfatImage(const ImageOptions& options, const std::string& path, ImageResult& result, std::string& error);

}  // namespace make_image
