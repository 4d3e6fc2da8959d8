// SPDX-License-Identifier: GPL-2.0-or-later
// Opening items and reading their extent lists; counting analysed items.
#pragma once

#include "engine/engine.h"

HANDLE OpenItem(ItemRecord* item);  // null when it cannot be opened
// How reading an extent list ended: complete, failed (reported), or given up after the most
// requests an item may take (reported with the item, the extents read so far left on it).
enum class ExtentRead { Complete, Failed, TooMany };
ExtentRead ReadExtentList(ItemRecord* item, HANDLE handle);
bool GetExtents(ItemRecord* item, HANDLE handle);  // true when ReadExtentList is Complete
void FreeExtents(ItemRecord* item);
void CountWalkedItem(DefragState* state, const ItemRecord* item);
void CountMetafile(DefragState* state, const ItemRecord* item);
