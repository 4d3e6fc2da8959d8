// SPDX-License-Identifier: GPL-2.0-or-later
// The rearranging steps of a volume run.
#pragma once

#include <cstdint>

#include "engine/front_end.h"

void FreeSpacePhase(DefragState* state);
void MftZonePhase(DefragState* state);
void DirectoriesPhase(DefragState* state);
void DefragmentPhase(DefragState* state);
// After full optimization: whole items moved so that the free space ends in one run.
void PackPhase(DefragState* state);
void OptimizePhase(DefragState* state, EngineAction action);
