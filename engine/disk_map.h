// Disk map colours and the engine's paint operations.
#pragma once

#include <cstdint>

#include "engine/engine.h"

enum MapColor : int32_t {
  MapFree = 0,
  MapUsed = 1,
  MapContiguous = 2,
  MapFixed = 3,
  MapFragmented = 4,
  MapMoving = 5,
  MapReserved = 6,
};

void PaintItem(DefragState* state, ItemRecord* item, uint64_t busyVcn, uint64_t busyLength, int erase);
void RedrawMap(DefragState* state);
