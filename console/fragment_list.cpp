// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/fragment_list.h"

#include "console/console_log.h"
#include "engine/analysis.h"
#include "engine/extent_runs.h"
#include "engine/item_tree.h"
#include "engine/text.h"

// Counts a run only where it does not start at the cluster the run before it ended on. Runs at 100
// (length 10), 110 (length 5) and 200 make two fragments: 110 is expected after the first run, 200
// is not.
uint64_t FragmentCount(const ItemRecord* item) {
  uint64_t fragments = 0;
  uint64_t expected = VirtualLcn;  // the cluster a contiguous run would go on with
  for (const RealRun& run : RealRuns(item)) {
    if (run.Lcn != expected) fragments += 1;
    expected = run.Lcn + run.Length;
  }
  return fragments;
}

std::string FragmentLine(const ItemRecord* item) {
  std::string line = NarrowText(item->Path);
  // The path stays outside FormatText, so MessageLimit applies to the figures only.
  line += FormatText(MessageLimit, "\n  Fragmented: %llu fragments, %llu clusters, %llu bytes.\n",
                     static_cast<unsigned long long>(FragmentCount(item)),
                     static_cast<unsigned long long>(item->SizeInClusters),
                     static_cast<unsigned long long>(item->SizeInBytes));
  return line;
}

void FragmentLister::OnAnalysis(DefragState* state, ItemRecord* item) {
  // A call with an item is passed over; the one with null triggers the listing.
  if (item != nullptr) return;
  for (ItemRecord* each = MinItem(state->ItemsByLcn); each; each = NextItem(each)) {
    if (each->Path != nullptr && WildcardMatch(each->Path, L"?:\\$*")) continue;
    if (!IsFragmented(each)) continue;
    ConsoleLogLine(FragmentLine(each).c_str());
  }
}
