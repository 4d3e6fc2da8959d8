// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer entry: open, validate and walk FAT volumes built from the input.
#include <cstdlib>

#include "fuzz/fat_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fatfuzz::RunFatFuzzInput(data, size) != 0) abort();  // a write while reading: a real fault
  return 0;
}
