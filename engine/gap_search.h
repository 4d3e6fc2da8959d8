// SPDX-License-Identifier: GPL-2.0-or-later
// Finding free gaps in the volume bitmap.
#pragma once

#include <cstdint>

#include "engine/engine.h"

// What a search came to: a gap delivered, none that qualifies, or a bitmap that could not be read
// (already reported at level 1). A step that searches ends after a failed read rather than taking
// it for a full disk.
enum class GapSearch { Found, NoGap, ReadFailed };

GapSearch FindGap(DefragState* state, uint64_t fromLcn, uint64_t neededClusters, int requireFit, uint64_t* gapStart,
                  uint64_t* gapEnd);

// The same as 1 for a gap delivered, else 0.
int SearchGap(DefragState* state, uint64_t fromLcn, uint64_t neededClusters, int requireFit, uint64_t* gapStart,
              uint64_t* gapEnd);
