// SPDX-License-Identifier: GPL-2.0-or-later
// A volume that cannot be written during a run: the move request tells the front end once, so that it
// can say why in one line and end the run's moves instead of trying (and failing) every one of them.
#pragma once

#include <string>

namespace posix {

// Called on the engine's thread. line is empty when the volume was read-only already (its reason was
// given when it was mounted), else it is the one line to show.
using VolumeStopNotice = void (*)(const std::string& line);
void SetVolumeStopNotice(VolumeStopNotice notice);
void NoticeVolumeStop(const std::string& line);

}  // namespace posix
