// SPDX-License-Identifier: GPL-2.0-or-later
// Damage written into an NTFS image through libntfs-3g, for the provider's map check.
#pragma once

#include <string>

namespace ntfstest {

enum class Damage {
  FreeRun,    // the bitmap bits of "a/grown 2.bin"'s first run cleared
  SharedRun,  // "a/grown 3.bin"'s first run moved onto "a/grown 2.bin"'s (its own clusters left marked)
};

// The image as the seed maker (fuzz/ntfs_seed_image.h) leaves it, damaged. False with *error.
bool DamageImage(const std::string& image, Damage damage, std::string* error);

}  // namespace ntfstest
