// SPDX-License-Identifier: GPL-2.0-or-later
// make_seed IMAGE SEED: writes the sparse fuzz input form of an image.
// make_seed --ntfs SIZE_KIB CLUSTER SEED: makes a small NTFS image first (fuzz/ntfs_seed_image.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/ntfs_seed_image.h"
#include "fuzz/volume_fuzz_input.h"

// Writes an image's sparse form to the seed path, the last argument in both usages. With --ntfs it
// first has a temporary image made beside the seed, then encodes that one by the same path as a
// given image. Wrong arguments exit with 2, a failed step with 1.
int main(int argc, char** argv) {
  const bool ntfs = argc == 5 && std::string(argv[1]) == "--ntfs";
  if (argc != 3 && !ntfs) {
    std::fprintf(stderr, "usage: make_seed IMAGE SEED | make_seed --ntfs SIZE_KIB CLUSTER SEED\n");
    return 2;
  }
  const std::string seedPath = argv[argc - 1];
  std::string imagePath = argv[1];
  if (ntfs) {
    // MakeNtfsSeedImage unlinks this path first, so a file already bearing the name is lost.
    imagePath = seedPath + ".img";
    bool filled = false;
    std::string error;
    if (!volumefuzz::MakeNtfsSeedImage(imagePath, uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])), &filled,
                                       &error)) {
      std::fprintf(stderr, "make_seed: %s\n", error.c_str());
      return 1;
    }
    // Only a warning: the formatted but empty volume is still encoded, and the exit code stays 0.
    if (!filled) std::fprintf(stderr, "make_seed: no FUSE here; %s holds an empty NTFS volume\n", seedPath.c_str());
  }
  std::ifstream in(imagePath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_seed: cannot read %s\n", imagePath.c_str());
    return 1;
  }
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The bytes are in memory by now, so the temporary image can go even if writing the seed fails.
  if (ntfs) unlink(imagePath.c_str());
  const std::vector<uint8_t> seed = volumefuzz::EncodeSparseImage(image);
  std::ofstream out(seedPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  if (!out) {
    std::fprintf(stderr, "make_seed: cannot write %s\n", seedPath.c_str());
    return 1;
  }
  return 0;
}
