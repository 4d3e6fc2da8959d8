// SPDX-License-Identifier: GPL-2.0-or-later
// Choosing what goes to the beginning of a gap: an exact filling from behind the gap when one can
// be found in time, else the largest item that fits.
#include "engine/fitting.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "engine/clock.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"

namespace {

constexpr int64_t SearchBudgetMs = 500;
constexpr int DepthLimit = 100;
// Work allowed for the table of reachable sums, in 64-bit word operations, and its largest sum.
constexpr uint64_t TableWordBudget = uint64_t{1} << 25;
constexpr uint64_t TableSumLimit = uint64_t{1} << 24;
constexpr uint32_t Unreachable = ~uint32_t{0};

thread_local FittingLimitCounts LimitCounts;

struct Candidate {
  ItemRecord* Item;
  uint64_t FirstLcn;
  uint64_t Size;  // its SizeInClusters, which changes only with a move (and so with the list)
};

// The items behind the gap that a pass meets, those whose first LCN is at least From, made by one
// walk of the tree and held in the tree's order (a pass reads them from the back, the highest first
// LCN first). Between two searches the tree changes mostly by one move, so the list is kept from
// search to search, and the moved item is taken out and put back where the tree now has it; a
// search for a gap whose end lies below From, or after other changes, walks the tree again.
class CandidateList {
 public:
  // The list for items from lcn on; its entries below lcn are not candidates.
  const std::vector<Candidate>& From(DefragState* state, uint64_t lcn) {
    ItemRecord* moved = nullptr;
    bool inTree = false;
    const bool followed = state == state_ && lcn >= from_ && OrderChangedOnlyBy(state, changes_, &moved, &inTree) &&
                          (!moved || Replace(moved, inTree));
    if (!followed) Walk(state, lcn);
    changes_ = OrderChangeCount();
    return list_;
  }

 private:
  void Walk(DefragState* state, uint64_t lcn) {
    state_ = state;
    from_ = lcn;
    list_.clear();
    for (ItemRecord* item = MaxItem(state->ItemsByLcn); item && item->TreeKey >= lcn; item = PrevItem(item)) {
      list_.push_back({item, item->TreeKey, item->SizeInClusters});
    }
    std::reverse(list_.begin(), list_.end());
  }

  // The entry of the item, looked for from the back where the moves mostly take and put items.
  std::vector<Candidate>::iterator Find(const ItemRecord* item) {
    for (auto at = list_.end(); at != list_.begin();) {
      if ((--at)->Item == item) return at;
    }
    return list_.end();
  }

  // False when the list cannot be mended.
  bool Replace(ItemRecord* moved, bool inTree) {
    auto was = Find(moved);
    if (was != list_.end()) list_.erase(was);
    if (!inTree || moved->TreeKey < from_) return true;
    // Right before the item that follows it in the tree.
    auto place = list_.end();
    if (const ItemRecord* next = NextItem(moved)) {
      place = Find(next);
      if (place == list_.end()) return false;
    }
    list_.insert(place, {moved, moved->TreeKey, moved->SizeInClusters});
    return true;
  }

  DefragState* state_ = nullptr;
  uint64_t from_ = 0;
  uint64_t changes_ = 0;
  std::vector<Candidate> list_;
};

// The candidates of one search, in the order a pass meets them: the list's entries from the gap's
// end on, from the back.
class Candidates {
 public:
  Candidates(const std::vector<Candidate>* list, uint64_t gapEnd) : list_(list), gapEnd_(gapEnd) {}

  // The candidate at this place of the order, or null past the last. Items without a real cluster
  // (key 0, the first in the tree) have nowhere to be moved from.
  const Candidate* At(size_t index) const {
    if (index >= list_->size()) return nullptr;
    const Candidate& candidate = (*list_)[list_->size() - 1 - index];
    return candidate.FirstLcn < gapEnd_ || candidate.FirstLcn == 0 ? nullptr : &candidate;
  }

 private:
  const std::vector<Candidate>* list_;
  uint64_t gapEnd_;
};

// One size that a set may use, with the item a pass would choose for it: the first met.
struct SizeClass {
  uint64_t Size;
  size_t Met;  // index in the scan order
};

// The sizes that may go into the gap, smallest first, and for every sum up to a limit the fewest
// of the smallest sizes whose distinct members can add up to it. A level of the search that may
// use the smallest c sizes can fill r exactly only if the table says so; a branch it rules out
// would have failed after its whole subtree, so leaving it out changes no result.
class ExactSets {
 public:
  // From the first count candidates that a pass met.
  void Build(const Candidates& met, size_t metCount, uint64_t gapSize, const ItemRecord* smallerThan) {
    // Met in scan order, so the first of a size is the one to keep; only the distinct sizes are
    // sorted (many items share a size).
    classes_.clear();
    seen_.Clear(metCount);
    for (size_t index = 0; index < metCount; index++) {
      const Candidate& candidate = *met.At(index);
      if (candidate.Size >= gapSize) continue;
      if (smallerThan && candidate.Size >= smallerThan->SizeInClusters) continue;
      // A size that has its item already needs no look at this one; an unmovable item leaves its
      // size to the next of that size.
      uint64_t* slot = seen_.Find(candidate.Size);
      if (*slot == candidate.Size || candidate.Item->Unmovable) continue;
      *slot = candidate.Size;
      classes_.push_back({candidate.Size, index});
    }
    std::sort(classes_.begin(), classes_.end(), [](const SizeClass& a, const SizeClass& b) { return a.Size < b.Size; });
    prefix_.assign(1, 0);
    for (const SizeClass& size : classes_) prefix_.push_back(prefix_.back() + size.Size);

    const uint64_t count = classes_.size() ? classes_.size() : 1;
    limit_ = std::min({gapSize, TableSumLimit, std::max<uint64_t>(TableWordBudget / count * 64, 4096)});
    fewest_.assign(limit_ + 1, Unreachable);
    fewest_[0] = 0;
    const size_t words = limit_ / 64 + 1;
    reach_.assign(words, 0);
    reach_[0] = 1;
    for (size_t k = 0; k < classes_.size(); k++) {
      const uint64_t size = classes_[k].Size;
      if (size > limit_) break;
      AddSize(size, std::min(limit_, prefix_[k + 1]) / 64, static_cast<uint32_t>(k + 1));
    }
  }

  size_t Count() const { return classes_.size(); }
  uint64_t SizeAt(size_t index) const { return classes_[index].Size; }
  size_t MetAt(size_t index) const { return classes_[index].Met; }
  // How many sizes are below the bound.
  size_t CountBelow(uint64_t bound) const {
    return static_cast<size_t>(
        std::lower_bound(classes_.begin(), classes_.end(), bound,
                         [](const SizeClass& size, uint64_t value) { return size.Size < value; }) -
        classes_.begin());
  }
  // False only when no set of distinct sizes among the smallest count adds up to sum.
  bool MayFill(uint64_t sum, size_t count) const {
    if (prefix_[count] < sum) return false;
    if (sum > limit_) return true;
    return fewest_[sum] <= count;
  }

 private:
  // reach |= reach << size over the words up to top, noting the sums it adds.
  void AddSize(uint64_t size, uint64_t top, uint32_t index) {
    const uint64_t wordShift = size / 64;
    const unsigned bitShift = static_cast<unsigned>(size % 64);
    for (uint64_t w = top + 1; w-- > wordShift;) {
      uint64_t shifted = reach_[w - wordShift] << bitShift;
      if (bitShift != 0 && w > wordShift) shifted |= reach_[w - wordShift - 1] >> (64 - bitShift);
      uint64_t added = shifted & ~reach_[w];
      if (added == 0) continue;
      reach_[w] |= added;
      while (added != 0) {
        const uint64_t sum = w * 64 + static_cast<uint64_t>(std::countr_zero(added));
        if (sum <= limit_) fewest_[sum] = index;
        added &= added - 1;
      }
    }
  }

  // A set of sizes: open addressing in a power-of-two table of at least twice the sizes it may get.
  class SizeSet {
   public:
    void Clear(size_t most) {
      size_t slots = 16;
      while (slots < 2 * most) slots *= 2;
      slots_.assign(slots, Empty);
    }
    // The slot that holds the size, or the empty one where it goes.
    uint64_t* Find(uint64_t size) {
      const size_t mask = slots_.size() - 1;
      for (size_t slot = static_cast<size_t>((size * 0x9E3779B97F4A7C15ULL) >> 32) & mask;; slot = (slot + 1) & mask) {
        if (slots_[slot] == size || slots_[slot] == Empty) return &slots_[slot];
      }
    }

   private:
    static constexpr uint64_t Empty = ~uint64_t{0};  // no size: sizes are below the gap's
    std::vector<uint64_t> slots_;
  };

  SizeSet seen_;
  std::vector<SizeClass> classes_;
  std::vector<uint64_t> prefix_;  // prefix_[c]: the sum of the smallest c sizes
  uint64_t limit_ = 0;
  std::vector<uint32_t> fewest_;
  std::vector<uint64_t> reach_;
};

class Search {
 public:
  Search(DefragState* state, uint64_t gapEnd, uint64_t candidatesFrom, int64_t deadline)
      : candidates_(&list_.From(state, candidatesFrom), candidatesFrom), gapEnd_(gapEnd), deadline_(deadline) {}

  // The phase's level: one pass as the search has always made it, then the sizes below its best.
  ItemRecord* Top(uint64_t gapBegin, int perfectFit, ItemRecord* smallerThan, int depth) {
    const uint64_t gapSize = gapEnd_ - gapBegin;
    ReportLevel(5, nullptr, perfectFit ? "Looking for perfect-fit %lld[%lld]" : "Looking for best-fit %lld[%lld]",
                Signed(gapBegin), Signed(gapSize));
    if (StopRequested()) return nullptr;

    // Everything met counts in the total, movable or not: it says whether the data behind the gap
    // could fill it at all.
    uint64_t total = 0;
    ItemRecord* best = nullptr;
    uint64_t bestSize = 0;
    uint64_t bestFirst = 0;
    size_t met = 0;
    for (;; met++) {
      const Candidate* candidate = candidates_.At(met);
      if (!candidate) break;
      // What the size alone rules out, or leaves no better than the best so far, is passed over
      // before the item itself is read.
      const uint64_t size = candidate->Size;
      total += size;
      if (size > gapSize) continue;
      if (smallerThan && size >= smallerThan->SizeInClusters) continue;
      if (size < gapSize && best && size <= bestSize) continue;
      ItemRecord* item = candidate->Item;
      if (item->Unmovable) continue;
      if (size == gapSize) {
        ReportLevel(5, item, "Returning perfect fit: %lld[%lld]", Signed(candidate->FirstLcn), Signed(size));
        return item;
      }
      best = item;
      bestSize = size;
      bestFirst = candidate->FirstLcn;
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
    // The pass has met every candidate: from here on the sizes are known.
    sets_.Build(candidates_, met, gapSize, smallerThan);
    return TrySizes(gapBegin, gapSize, sets_.Count(), depth, true);
  }

 private:
  // A deeper level: the rest r of the gap from the smallest count sizes.
  ItemRecord* Level(uint64_t gapBegin, uint64_t rest, size_t count, int depth) {
    ReportLevel(5, nullptr, "Looking for perfect-fit %lld[%lld]", Signed(gapBegin), Signed(rest));
    if (StopRequested()) return nullptr;
    const size_t below = std::min(count, sets_.CountBelow(rest));
    if (below < count && sets_.SizeAt(below) == rest) {
      const Candidate& exact = *candidates_.At(sets_.MetAt(below));
      ReportLevel(5, exact.Item, "Returning perfect fit: %lld[%lld]", Signed(exact.FirstLcn), Signed(rest));
      return exact.Item;
    }
    if (below == 0) {
      ReportLevel(5, nullptr, "No files fit the gap.");
      return nullptr;
    }
    return TrySizes(gapBegin, rest, below, depth, false);
  }

  // Each size below rest in turn, largest first, as the partial fit of this level.
  ItemRecord* TrySizes(uint64_t gapBegin, uint64_t rest, size_t below, int depth, bool firstReported) {
    for (size_t index = below; index-- > 0;) {
      if (!firstReported && StopRequested()) return nullptr;
      const Candidate& best = *candidates_.At(sets_.MetAt(index));
      const uint64_t size = sets_.SizeAt(index);
      if (!firstReported) ReportLevel(5, best.Item, "Partial fit: %lld[%lld]", Signed(best.FirstLcn), Signed(size));
      firstReported = false;
      if (depth >= DepthLimit) {
        ReportLevel(5, nullptr, "Out of depth.");
        hitDepth_ = true;
        return nullptr;
      }
      if (sets_.MayFill(rest - size, index)) {
        if (EngineNowMs() > deadline_) {
          ReportLevel(5, nullptr, "Out of time.");
          hitTime_ = true;
          return nullptr;
        }
        // Can the rest be filled exactly with strictly smaller items? Only the first of the set
        // is returned; the caller asks again for the rest once it has moved this one.
        if (Level(gapBegin + size, rest - size, index, depth + 1)) {
          ReportLevel(5, best.Item, "Returning perfect fit: %lld[%lld]", Signed(best.FirstLcn), Signed(size));
          return best.Item;
        }
      }
      ReportLevel(5, nullptr, "Trying files smaller than %lld", Signed(size));
    }
    ReportLevel(5, nullptr, "No files fit the gap.");
    return nullptr;
  }

 public:
  bool hitTime_ = false;
  bool hitDepth_ = false;

 private:
  // Kept from one search to the next; the engine runs on one thread at a time.
  static thread_local CandidateList list_;
  static thread_local ExactSets sets_;
  Candidates candidates_;
  uint64_t gapEnd_;
  int64_t deadline_;
};

thread_local CandidateList Search::list_;
thread_local ExactSets Search::sets_;

}  // namespace

ItemRecord* FindFittingItem(DefragState* state, uint64_t gapBegin, uint64_t gapEnd, int perfectFit,
                            ItemRecord* smallerThan, int64_t deadline, int depth) {
  if (deadline == 0) deadline = EngineNowMs() + SearchBudgetMs;
  Search search(state, gapEnd, gapEnd, deadline);
  ItemRecord* found = search.Top(gapBegin, perfectFit, smallerThan, depth);
  if (search.hitTime_) LimitCounts.OutOfTime++;
  if (search.hitDepth_) LimitCounts.OutOfDepth++;
  return found;
}

ItemRecord* FindFittingItemFrom(DefragState* state, uint64_t gapBegin, uint64_t gapEnd, uint64_t candidatesFrom,
                                int perfectFit) {
  Search search(state, gapEnd, candidatesFrom < gapEnd ? gapEnd : candidatesFrom, EngineNowMs() + SearchBudgetMs);
  ItemRecord* found = search.Top(gapBegin, perfectFit, nullptr, 0);
  if (search.hitTime_) LimitCounts.OutOfTime++;
  if (search.hitDepth_) LimitCounts.OutOfDepth++;
  return found;
}

FittingLimitCounts TakeFittingLimitCounts() {
  FittingLimitCounts counts = LimitCounts;
  LimitCounts = FittingLimitCounts{};
  return counts;
}
