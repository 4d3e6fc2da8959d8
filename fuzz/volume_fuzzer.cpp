// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer entry: open, validate and walk the FAT, exFAT and NTFS volumes built from the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz/volume_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volumefuzz::FuzzStats stats;
  if (volumefuzz::RunVolumeFuzzInput(data, size, &stats) != 0) {  // a write or a wrong answer: a real fault
    std::fprintf(stderr, "volume_fuzzer: %s\n", stats.Failure ? stats.Failure : "?");
    abort();
  }
  return 0;
}
