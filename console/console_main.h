// SPDX-License-Identifier: GPL-2.0-or-later
// The console program's main routine.
#pragma once

#include <cstdint>

#include "console/single_instance.h"
#include "engine/front_end.h"

using EngineEntry = void (*)(const wchar_t* path, EngineAction action, int32_t speed);

using InstanceCheck = bool (*)();

// Runs the program on its arguments (argv[0] is the program); returns the exit status: 0, 1 when
// another defragmenter runs (as instanceCheck tells), 2 when the host cannot be built (POSIX).
int ConsoleMain(int argc, const wchar_t* const* argv, EngineEntry engine,
                InstanceCheck instanceCheck = CheckSingleInstance);

// The usage text, beginning with an empty line and ending with a line break.
extern const char* const UsageText;
