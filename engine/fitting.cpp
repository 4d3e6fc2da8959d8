// Choosing what goes to the beginning of a gap: an exact filling from behind the gap when one can
// be found in time, else the largest item that fits.
#include "engine/fitting.h"

#include "engine/clock.h"
#include "engine/item_tree.h"
#include "engine/messages.h"

namespace {

constexpr int64_t SearchBudgetMs = 500;
constexpr int DepthLimit = 100;

long long Signed(uint64_t value) { return static_cast<long long>(value); }

}  // namespace

ItemRecord* FindFittingItem(DefragState* state, uint64_t gapBegin, uint64_t gapEnd, int perfectFit,
                            ItemRecord* smallerThan, int64_t deadline, int depth) {
  if (deadline == 0) deadline = EngineNowMs() + SearchBudgetMs;
  const uint64_t gapSize = gapEnd - gapBegin;
  ReportLevel(5, nullptr, perfectFit ? "Looking for perfect-fit %lld[%lld]" : "Looking for best-fit %lld[%lld]",
              Signed(gapBegin), Signed(gapSize));

  for (;;) {
    if (RunState.load() != RunStateRunning) return nullptr;

    // Everything met counts in the total, movable or not: it says whether the data behind the gap
    // could fill it at all.
    uint64_t total = 0;
    ItemRecord* best = nullptr;
    for (ItemRecord* item = MaxItem(state->ItemsByLcn); item; item = PrevItem(item)) {
      const uint64_t first = FirstLcn(item);
      if (first == 0) continue;  // no real cluster, nowhere to move it from
      if (first < gapEnd) break;
      total += item->SizeInClusters;
      if (item->Unmovable) continue;
      if (smallerThan && item->SizeInClusters >= smallerThan->SizeInClusters) continue;
      if (item->SizeInClusters == gapSize) {
        ReportLevel(5, item, "Returning perfect fit: %lld[%lld]", Signed(first), Signed(item->SizeInClusters));
        return item;
      }
      if (item->SizeInClusters > gapSize) continue;
      if (!best || item->SizeInClusters > best->SizeInClusters) best = item;
    }

    if (!best) {
      ReportLevel(5, nullptr, "No files fit the gap.");
      return nullptr;
    }
    if (!perfectFit || total < gapSize) {
      ReportLevel(5, best, "Returning best fit: %lld[%lld]", Signed(FirstLcn(best)), Signed(best->SizeInClusters));
      return best;
    }
    ReportLevel(5, best, "Partial fit: %lld[%lld]", Signed(FirstLcn(best)), Signed(best->SizeInClusters));
    if (depth >= DepthLimit) {
      ReportLevel(5, nullptr, "Out of depth.");
      return nullptr;
    }
    if (EngineNowMs() > deadline) {
      ReportLevel(5, nullptr, "Out of time.");
      return nullptr;
    }
    // Can the rest be filled exactly with strictly smaller items? Only the first of the set is
    // returned; the caller asks again for the rest once it has moved this one.
    if (FindFittingItem(state, gapBegin + best->SizeInClusters, gapEnd, perfectFit, best, deadline, depth + 1)) {
      ReportLevel(5, best, "Returning perfect fit: %lld[%lld]", Signed(FirstLcn(best)), Signed(best->SizeInClusters));
      return best;
    }
    ReportLevel(5, nullptr, "Trying files smaller than %lld", Signed(best->SizeInClusters));
    smallerThan = best;
  }
}
