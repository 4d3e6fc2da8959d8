// SPDX-License-Identifier: GPL-2.0-or-later
// Step 5: every fragmented movable item into one gap, or into as few pieces as the gaps allow.
#include <unordered_map>

#include "engine/disk_map.h"
#include "engine/extent_runs.h"
#include "engine/extents.h"
#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/move.h"
#include "engine/phases.h"

namespace {

bool NeedsDefragmenting(const ItemRecord* item) {
  return !item->Unmovable && item->SizeInClusters != 0 && IsFragmented(item);
}

// Leaves in place the extents from real position offset on that already hold at least piece
// clusters, counting them as done; returns the real position of the first extent to move.
uint64_t SkipLongExtents(DefragState* state, const ItemRecord* item, uint64_t offset, uint64_t piece) {
  for (const RealRun& run : RealRuns(item)) {
    if (run.Offset >= offset) {
      if (run.Length < piece) break;
      state->StepWorkDone += run.Length;
      offset = run.Offset + run.Length;
    }
  }
  return offset;
}

// Fills the current gap and then the largest gaps found for the rest with pieces of the item.
void DefragmentInPieces(DefragState* state, ItemRecord* item, uint64_t gapStart, uint64_t gapEnd) {
  HANDLE handle = OpenItem(item);
  if (!handle) {
    item->Unmovable = 1;
    PaintItem(state, item, 0, 0, false);
    return;
  }
  uint64_t offset = 0;
  for (;;) {
    uint64_t size = item->SizeInClusters;
    uint64_t piece = gapEnd - gapStart;
    if (piece > size - offset) piece = size - offset;
    offset = SkipLongExtents(state, item, offset, piece);
    if (offset >= size) break;
    // After the skip only size - offset clusters remain; a bigger request would name clusters past
    // the item's end, which a file system refuses.
    if (piece > size - offset) piece = size - offset;
    RelocateItem(state, item, handle, gapStart, offset, piece);
    offset += piece;
    if (offset >= item->SizeInClusters) break;
    if (!SearchGap(state, state->FreeSpaceTop, item->SizeInClusters - offset, 0, &gapStart, &gapEnd)) break;
  }
  FlushFileBuffers(handle);
  CloseHandle(handle);
}

}  // namespace

void DefragmentPhase(DefragState* state) {
  state->StepWorkTotal = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    if (NeedsDefragmenting(item)) state->StepWorkTotal += item->SizeInClusters;
  }
  if (state->StepWorkTotal == 0) return;

  // Items whose turn left their first cluster where it was, and that cluster. The walk goes up the
  // keys, so such an item is met again only beside an item of the same key: the names of a hard-linked
  // file share their clusters, and an item put back goes after its equals, so each would hand the turn
  // back to the other for ever. One met again with the key its turn kept is skipped.
  std::unordered_map<const ItemRecord*, uint64_t> keptKey;
  ItemRecord* next = nullptr;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = next) {
    // A move re-keys the item, so its successor is taken first.
    next = NextItem(item);
    if (StopRequested()) return;
    if (!NeedsDefragmenting(item)) continue;
    const uint64_t key = FirstLcn(item);
    if (auto kept = keptKey.find(item); kept != keptKey.end() && kept->second == key) continue;

    uint64_t size = item->SizeInClusters;
    uint64_t gapStart = 0;
    uint64_t gapEnd = 0;
    GapSearch found = FindGap(state, state->FreeSpaceTop, size, 0, &gapStart, &gapEnd);
    if (found == GapSearch::NoGap) found = FindGap(state, 0, size, 0, &gapStart, &gapEnd);
    if (found == GapSearch::ReadFailed) return;
    if (found == GapSearch::NoGap) {
      ReportLevel(2, item, "Disk is full, cannot defragment.");
      return;
    }
    if (gapEnd - gapStart >= size) {
      MoveWholeItem(state, item, gapStart);
    } else {
      DefragmentInPieces(state, item, gapStart, gapEnd);
    }
    if (FirstLcn(item) == key) {
      keptKey[item] = key;
    } else {
      keptKey.erase(item);
    }
  }
}
