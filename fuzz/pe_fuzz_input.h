// SPDX-License-Identifier: GPL-2.0-or-later
// The body of the PE resource reader's fuzz target, also replayed by the saver's tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pefuzz {

// Reads the input as a Windows program file and looks up what the configure dialog asks of one.
void RunPeFuzzInput(const uint8_t* data, size_t size);

}  // namespace pefuzz
