// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz/pe_fuzz_input.h"

#include <vector>

#include "platform/posix/gui/pe_resources.h"

namespace pefuzz {

// Parses the bytes as a PE file and, if that succeeds, runs string and resource lookups, ignoring
// their results.
void RunPeFuzzInput(const uint8_t* data, size_t size) {
  const auto pe = posix::gui::ReadPeResources(std::vector<uint8_t>(data, data + size));
  if (!pe) return;
  // String resources are stored in blocks of 16, hence 15, 16 and 17.
  for (uint16_t id : {0, 1, 2, 15, 16, 17, 0xFFFF}) posix::gui::FindPeString(*pe, id);
  posix::gui::FindPeResource(*pe, 5, 2003);
  posix::gui::FindPeResource(*pe, 16, 1);
}

}  // namespace pefuzz
