// SPDX-License-Identifier: GPL-2.0-or-later
// Which record of the item tree holds a cluster, from the records' real runs ordered by their first
// cluster. The item tree keeps it in step; it is made at the first question and only used while no
// two runs overlap, where the holder is the only record that holds the cluster.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace cluster_index {

// Around each change of the item tree: before it, whether the index follows the tree (an index of
// another tree, or of this one before it was changed without the index, is dropped); the records
// linked in and those about to be unlinked (with the extents they went in with); after it, the
// tree as it is now. Forget drops the index (the tree is freed).
bool Follows(const DefragState* state);
void Added(ItemRecord* item);
void Removed(ItemRecord* item);
void Followed(const DefragState* state);
void Forget();

// False when the index cannot tell (runs overlap); else true with the holder, or null for none.
bool Holder(const DefragState* state, uint64_t lcn, ItemRecord** holder);

}  // namespace cluster_index
