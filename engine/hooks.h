// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's side of the front-end contract: the hooks in use and the stop test.
#pragma once

#include "engine/front_end.h"

// The hooks installed with SetFrontEndHooks, or silent ones.
const FrontEndHooks& Hooks();

// True once a stop was asked for (or no engine runs): the check point at which a loop ends.
inline bool StopRequested() { return RunState.load() != RunStateRunning; }
