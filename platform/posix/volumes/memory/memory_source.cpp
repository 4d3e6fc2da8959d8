// SPDX-License-Identifier: GPL-2.0-or-later
// Linked into the test and benchmark programs only: lets their "memory:PATH" sources of
// VANTRELO_DRIVES load memory-volume fixtures.
#include "platform/posix/fixture_sources.h"
#include "platform/posix/volumes/memory/memory_volume.h"

namespace {

const bool registered = (posix::SetFixtureLoader(posix::LoadMemoryVolume), true);

}  // namespace
