// Choosing what goes to the beginning of a gap: an exact filling from behind the gap when one can
// be found in time, else the largest item that fits.
#include "engine/fitting.h"

#include <vector>

#include "engine/clock.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"

namespace {

constexpr int64_t SearchBudgetMs = 500;
constexpr int DepthLimit = 100;

long long Signed(uint64_t value) { return static_cast<long long>(value); }

struct Candidate {
  ItemRecord* Item;
  uint64_t FirstLcn;
};

// The items behind the gap in the order a pass meets them, from the highest first LCN down. Every
// level of one search shares the gap's end and the search only reads the tree, so the walk is
// made once, as far as a pass needs it, and later passes read what it has met.
class Candidates {
 public:
  Candidates(DefragState* state, uint64_t gapEnd, std::vector<Candidate>* met)
      : next_(MaxItem(state->ItemsByLcn)), gapEnd_(gapEnd), met_(met) {
    met_->clear();
  }

  // The candidate at this place of the order, or null past the last.
  const Candidate* At(size_t index) {
    while (index >= met_->size() && next_) {
      ItemRecord* item = next_;
      next_ = PrevItem(item);
      const uint64_t first = FirstLcn(item);
      if (first == 0) continue;  // no real cluster, nowhere to move it from
      if (first < gapEnd_) {
        next_ = nullptr;
        break;
      }
      met_->push_back({item, first});
    }
    return index < met_->size() ? &(*met_)[index] : nullptr;
  }

 private:
  ItemRecord* next_;
  uint64_t gapEnd_;
  std::vector<Candidate>* met_;
};

ItemRecord* Search(Candidates* candidates, uint64_t gapBegin, uint64_t gapEnd, int perfectFit, ItemRecord* smallerThan,
                   int64_t deadline, int depth) {
  const uint64_t gapSize = gapEnd - gapBegin;
  ReportLevel(5, nullptr, perfectFit ? "Looking for perfect-fit %lld[%lld]" : "Looking for best-fit %lld[%lld]",
              Signed(gapBegin), Signed(gapSize));

  for (;;) {
    if (StopRequested()) return nullptr;

    // Everything met counts in the total, movable or not: it says whether the data behind the gap
    // could fill it at all.
    uint64_t total = 0;
    ItemRecord* best = nullptr;
    uint64_t bestFirst = 0;
    for (size_t index = 0;; index++) {
      const Candidate* candidate = candidates->At(index);
      if (!candidate) break;
      ItemRecord* item = candidate->Item;
      total += item->SizeInClusters;
      if (item->Unmovable) continue;
      if (smallerThan && item->SizeInClusters >= smallerThan->SizeInClusters) continue;
      if (item->SizeInClusters == gapSize) {
        ReportLevel(5, item, "Returning perfect fit: %lld[%lld]", Signed(candidate->FirstLcn),
                    Signed(item->SizeInClusters));
        return item;
      }
      if (item->SizeInClusters > gapSize) continue;
      if (!best || item->SizeInClusters > best->SizeInClusters) {
        best = item;
        bestFirst = candidate->FirstLcn;
      }
    }

    if (!best) {
      ReportLevel(5, nullptr, "No files fit the gap.");
      return nullptr;
    }
    if (!perfectFit || total < gapSize) {
      ReportLevel(5, best, "Returning best fit: %lld[%lld]", Signed(bestFirst), Signed(best->SizeInClusters));
      return best;
    }
    ReportLevel(5, best, "Partial fit: %lld[%lld]", Signed(bestFirst), Signed(best->SizeInClusters));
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
    if (Search(candidates, gapBegin + best->SizeInClusters, gapEnd, perfectFit, best, deadline, depth + 1)) {
      ReportLevel(5, best, "Returning perfect fit: %lld[%lld]", Signed(bestFirst), Signed(best->SizeInClusters));
      return best;
    }
    ReportLevel(5, nullptr, "Trying files smaller than %lld", Signed(best->SizeInClusters));
    smallerThan = best;
  }
}

}  // namespace

ItemRecord* FindFittingItem(DefragState* state, uint64_t gapBegin, uint64_t gapEnd, int perfectFit,
                            ItemRecord* smallerThan, int64_t deadline, int depth) {
  if (deadline == 0) deadline = EngineNowMs() + SearchBudgetMs;
  // Its room is kept from one search to the next; the engine runs on one thread at a time.
  thread_local std::vector<Candidate> met;
  Candidates candidates(state, gapEnd, &met);
  return Search(&candidates, gapBegin, gapEnd, perfectFit, smallerThan, deadline, depth);
}
