// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/cluster_index.h"

#include <iterator>
#include <map>

#include "engine/extent_runs.h"
#include "engine/item_tree.h"

namespace cluster_index {

namespace {

struct Run {
  uint64_t End;  // exclusive
  ItemRecord* Item;
};

// For one tree at a time, recognised as the sums of the tree are: by its state and its root.
struct Index {
  const DefragState* Owner = nullptr;
  const ItemRecord* Root = nullptr;
  bool Overlap = false;          // two runs share a cluster: the map is empty and not used
  std::map<uint64_t, Run> Runs;  // by first cluster

  bool Holds(const DefragState* state) const {
    return Owner == state && state->ItemsByLcn != nullptr && state->ItemsByLcn == Root;
  }
  void Clear() {
    Owner = nullptr;
    Root = nullptr;
    Overlap = false;
    Runs.clear();
  }
  // False, with the map given up, when the run shares a cluster with one already there; runs that
  // were apart stay apart when the new one ends before the next and begins after the one before.
  bool Add(uint64_t lcn, uint64_t length, ItemRecord* item) {
    if (length == 0) return true;
    auto next = Runs.lower_bound(lcn);
    bool apart = next == Runs.end() || next->first >= lcn + length;
    if (apart && next != Runs.begin()) apart = std::prev(next)->second.End <= lcn;
    if (!apart) {
      Overlap = true;
      Runs.clear();
      return false;
    }
    Runs.emplace_hint(next, lcn, Run{lcn + length, item});
    return true;
  }
  bool AddAll(ItemRecord* item) {
    for (const RealRun& run : RealRuns(item)) {
      if (!Add(run.Lcn, run.Length, item)) return false;
    }
    return true;
  }
};
thread_local Index Clusters;

}  // namespace

bool Follows(const DefragState* state) {
  if (Clusters.Holds(state)) return true;
  if (Clusters.Owner == state) Clusters.Clear();
  return false;
}

void Added(ItemRecord* item) {
  if (!Clusters.Overlap) Clusters.AddAll(item);
}

void Removed(ItemRecord* item) {
  if (Clusters.Overlap) return;
  for (const RealRun& run : RealRuns(item)) {
    if (run.Length == 0) continue;
    auto found = Clusters.Runs.find(run.Lcn);
    if (found == Clusters.Runs.end() || found->second.Item != item) {
      Clusters.Clear();  // not the runs it went in with: made again when asked
      return;
    }
    Clusters.Runs.erase(found);
  }
}

void Followed(const DefragState* state) {
  if (Clusters.Owner == state) Clusters.Root = state->ItemsByLcn;
}

void Forget() { Clusters.Clear(); }

bool Holder(const DefragState* state, uint64_t lcn, ItemRecord** holder) {
  if (!Clusters.Holds(state)) {
    Clusters.Clear();
    Clusters.Owner = state;
    Clusters.Root = state->ItemsByLcn;
    for (ItemRecord* item = MinItem(state->ItemsByLcn); item != nullptr; item = NextItem(item)) {
      if (!Clusters.AddAll(item)) break;
    }
  }
  if (Clusters.Overlap) return false;
  *holder = nullptr;
  auto after = Clusters.Runs.upper_bound(lcn);
  if (after == Clusters.Runs.begin()) return true;
  const Run& run = std::prev(after)->second;
  if (lcn < run.End) *holder = run.Item;
  return true;
}

}  // namespace cluster_index
