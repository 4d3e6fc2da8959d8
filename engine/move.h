// SPDX-License-Identifier: GPL-2.0-or-later
// Moving a range of an item's clusters with the file system's move request.
#pragma once

#include <cstdint>

#include "engine/engine.h"

uint32_t MoveRangeAtOnce(DefragState* state, HANDLE fileHandle, ItemRecord* item, uint64_t targetLcn, uint64_t offset,
                         uint64_t count);
uint32_t MoveRangePerExtent(DefragState* state, HANDLE fileHandle, ItemRecord* item, uint64_t targetLcn,
                            uint64_t offset, uint64_t count);
int MoveStep(DefragState* state, ItemRecord* item, HANDLE fileHandle, uint64_t targetLcn, uint64_t offset,
             uint64_t count, bool perExtent);
int RelocateItem(DefragState* state, ItemRecord* item, HANDLE fileHandle, uint64_t targetLcn, uint64_t offset,
                 uint64_t count);
// Opens, relocates the whole item, flushes and closes; on failure marks it Unmovable and paints it.
int MoveWholeItem(DefragState* state, ItemRecord* item, uint64_t targetLcn);
