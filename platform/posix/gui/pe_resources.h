// SPDX-License-Identifier: GPL-2.0-or-later
// The resources of a Windows program file (PE, 32- or 64-bit), read from its bytes alone. Every
// offset and size is checked against the file: a malformed file is one that cannot be loaded,
// never a read outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace posix::gui {

struct PeResources {
  std::vector<uint8_t> File;
  uint32_t RootRva = 0;  // the resource directory; 0 when the file has none
};

// The file's resource directory, or nothing when the bytes are no PE file we can read.
std::optional<PeResources> ReadPeResources(std::vector<uint8_t> file);

// The bytes of the first language of resource (type, name), both numbers; nothing when absent or
// when its data lies outside the file.
std::optional<std::vector<uint8_t>> FindPeResource(const PeResources& resources, uint16_t type, uint16_t name);

// String id of the string table, or nothing when it is absent or empty.
std::optional<std::u16string> FindPeString(const PeResources& resources, uint16_t id);

}  // namespace posix::gui
