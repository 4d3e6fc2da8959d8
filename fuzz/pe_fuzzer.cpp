// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer entry: the resources of Windows program files built from the input.
#include "fuzz/pe_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pefuzz::RunPeFuzzInput(data, size);
  return 0;
}
