// The memory volume: a volume described by a short text fixture, for tests, benchmarks and faults.
#pragma once

#include <memory>
#include <string>

#include "platform/posix/volume_provider.h"

namespace posix {

// Builds a memory volume from fixture text. Returns null with one line in *error (naming the fixture
// line) when the text is malformed.
std::shared_ptr<VolumeProvider> ParseMemoryVolume(const std::string& text, std::string* error);

// The same from a fixture file on the host (the "memory:PATH" source of VANTRELO_DRIVES).
std::shared_ptr<VolumeProvider> LoadMemoryVolume(const std::string& hostPath, std::string* error);

}  // namespace posix
