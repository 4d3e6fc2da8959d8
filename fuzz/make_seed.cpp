// SPDX-License-Identifier: GPL-2.0-or-later
// make_seed IMAGE SEED: writes the sparse fuzz input form of an image.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fat_fuzz_input.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seed IMAGE SEED\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "make_seed: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> seed = fatfuzz::EncodeSparseImage(image);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  if (!out) {
    std::fprintf(stderr, "make_seed: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
