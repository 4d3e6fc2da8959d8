// The rearranging steps of a volume run.
#pragma once

#include <cstdint>

#include "engine/front_end.h"

void FreeSpacePhase(DefragState* state);
void MftZonePhase(DefragState* state);
void DirectoriesPhase(DefragState* state);
void DefragmentPhase(DefragState* state);
void OptimizePhase(DefragState* state, EngineAction action);
