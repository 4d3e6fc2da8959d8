// SPDX-License-Identifier: GPL-2.0-or-later
// What the rearranging phases share: the gap, work and skip steps of the phases that fill the gaps
// from behind, and the limit and message they have in common.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/item_tree.h"

// Failed moves in a row after which a phase gives up on a position.
inline constexpr int FailuresPerPosition = 5;

// "Cannot move file away because no gap is big enough", at level.
void ReportNoGap(int32_t level, ItemRecord* item);

// The gap step: the first gap at or after *position, whose start becomes the position; false when
// a stop was asked for or no gap is left.
bool NextGap(DefragState* state, uint64_t* position, uint64_t* gapEnd);

// The work of the step: what is done so far and the clusters of the items that begin at lcn or
// above it.
inline void CountWorkFrom(DefragState* state, uint64_t lcn) {
  state->StepWorkTotal = state->StepWorkDone + ClustersFrom(state, lcn);
}

// The skip step: what is left of a gap that could not be filled is passed over, and said at level.
void SkipRestOfGap(int32_t level, uint64_t* position, uint64_t gapEnd, int* failures);
