// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's paint operations on the disk map.
#pragma once

#include <cstdint>

#include "engine/front_end.h"

void PaintItem(DefragState* state, ItemRecord* item, uint64_t busyVcn, uint64_t busyLength, bool erase);
void RedrawMap(DefragState* state);
