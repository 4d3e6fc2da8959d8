// SPDX-License-Identifier: GPL-2.0-or-later
// Keeps the engine's share of wall-clock time at SpeedPercent.
#pragma once

#include "engine/engine.h"

void Throttle(DefragState* state);
