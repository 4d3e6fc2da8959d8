// SPDX-License-Identifier: GPL-2.0-or-later
// Memory-volume fixtures, the "memory:PATH" sources of VANTRELO_DRIVES, serve tests and benchmarks:
// the shipped programs do not link them. A build that does link them registers their loader here
// (volumes/memory/memory_source.cpp); without one such a source is refused.
#pragma once

#include <memory>
#include <string>

#include "platform/posix/volume_provider.h"

namespace posix {

// Null with one line in *error when the fixture cannot be read.
using FixtureLoader = std::shared_ptr<VolumeProvider> (*)(const std::string& hostPath, std::string* error);

void SetFixtureLoader(FixtureLoader loader);

}  // namespace posix
