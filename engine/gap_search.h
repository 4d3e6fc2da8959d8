// Finding free gaps in the volume bitmap.
#pragma once

#include <cstdint>

#include "engine/engine.h"

int SearchGap(DefragState* state, uint64_t fromLcn, uint64_t neededClusters, int requireFit, uint64_t* gapStart,
              uint64_t* gapEnd);
