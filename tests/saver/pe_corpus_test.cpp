// SPDX-License-Identifier: GPL-2.0-or-later
// The PE resource reader's fuzz corpus replayed: every input that once found new paths through the
// reader is read again under the sanitizers of the debug build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/pe_fuzz_input.h"

#ifdef VANTRELO_PE_CORPUS

TEST(PeCorpus, EveryInputIsReadWithinItsBytes) {
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VANTRELO_PE_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    pefuzz::RunPeFuzzInput(bytes.data(), bytes.size());
    ++inputs;
  }
  EXPECT_GE(inputs, 3u) << "the seeds at least";
}

#endif
