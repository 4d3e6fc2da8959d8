// SPDX-License-Identifier: GPL-2.0-or-later
// Setting the POSIX layer's time of day, as a user setting the system's clock would; for tests.
#pragma once

#include <cstdint>

namespace posix {

// Every later reading of the wall clock (GetSystemTimeAsFileTime, GetSystemTime, GetLocalTime) is
// moved by offsetMs from the system's; 0 restores it.
void SetWallClockOffsetMs(int64_t offsetMs);

}  // namespace posix
