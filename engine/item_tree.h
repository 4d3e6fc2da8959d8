// SPDX-License-Identifier: GPL-2.0-or-later
// The item tree ItemsByLcn: records ordered by their first cluster, and the fragment test.
//
// Allocation, as FreeItem and FreeItemTree release it: a record with new ItemRecord{}, its Path with
// new wchar_t[], each Extent with new Extent{}.
#pragma once

#include <cstdint>

#include "engine/engine.h"

// A record's extents change only while it is out of the tree (UnlinkItem, new extents, InsertItem):
// its TreeKey is then its FirstLcn, without reading the extents.
uint64_t FirstLcn(const ItemRecord* item);
void InsertItem(DefragState* state, ItemRecord* item);
void UnlinkItem(DefragState* state, ItemRecord* item);
void RebuildItemTree(DefragState* state);  // minimal height, same in-order sequence
// The same shape without the buffer of records RebuildItemTree keeps (used when it cannot grow).
void RebuildItemTreeInPlace(DefragState* state);
// Frees the buffer RebuildItemTree keeps between rebuilds.
void ReleaseRebuildBuffer();
void FreeItemTree(ItemRecord* top);
void FreeItem(ItemRecord* item);  // one record not in a tree: path, extents, record
ItemRecord* MinItem(ItemRecord* top);
ItemRecord* MaxItem(ItemRecord* top);
// The neighbours in key order.
inline ItemRecord* NextItem(ItemRecord* item) { return item == nullptr ? nullptr : item->NextInTree; }
inline ItemRecord* PrevItem(ItemRecord* item) { return item == nullptr ? nullptr : item->PrevInTree; }
// Insertions and unlinks change the key order (rebuilds do not). The changes are counted; a record
// unlinked and inserted again, as often as it may be, is one change of one record.
uint64_t OrderChangeCount();
// True when the changes of the state's tree since the count concerned at most one record: *moved
// is that record (null for none) and *inTree whether the last change left it in the tree.
bool OrderChangedOnlyBy(const DefragState* state, uint64_t count, ItemRecord** moved, bool* inTree);
// The clusters of the records whose key is lcn or above, in the time of a descent once the tree's
// sums are made (one pass, after each rebuild).
uint64_t ClustersFrom(DefragState* state, uint64_t lcn);
ItemRecord* ItemWithLcn(DefragState* state, uint64_t lcn);
ItemRecord* ItemHoldingLcn(DefragState* state, uint64_t lcn);
bool RangeIsSplit(const ItemRecord* item, uint64_t offset, uint64_t count);
inline bool IsFragmented(const ItemRecord* item) { return RangeIsSplit(item, 0, item->SizeInClusters); }
