// Opening items and reading their extent lists; counting analysed items.
#pragma once

#include "engine/engine.h"

HANDLE OpenItem(ItemRecord* item);  // null when it cannot be opened
bool GetExtents(ItemRecord* item, HANDLE handle);
void FreeExtents(ItemRecord* item);
void CountWalkedItem(DefragState* state, const ItemRecord* item);
void CountMetafile(DefragState* state, const ItemRecord* item);
