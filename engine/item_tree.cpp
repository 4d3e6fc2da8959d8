// SPDX-License-Identifier: GPL-2.0-or-later
// The item tree: an unbalanced search tree keyed by FirstLcn, rebuilt to minimal height after
// every 1000th insertion, with every record linked to its neighbours in key order so that a step
// of a walk costs one read; and the one fragment test of the engine.
#include "engine/item_tree.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/cluster_index.h"
#include "engine/extent_runs.h"

namespace {

constexpr int32_t InsertsPerRebuild = 1000;

// Puts child where old was under parent (or at the root).
void ReplaceChild(DefragState* state, ItemRecord* parent, ItemRecord* old, ItemRecord* child) {
  if (parent == nullptr) {
    state->ItemsByLcn = child;
  } else if (parent->LowerChild == old) {
    parent->LowerChild = child;
  } else {
    parent->HigherChild = child;
  }
  if (child != nullptr) child->ParentNode = parent;
}

// The shape of a rebuild depends only on the number of records n. With m the largest power of two
// not above n + 1 and k = n + 1 - m, the records at in-order positions (from 0) 1, 3, .., 2k - 1 are leaves
// ("extras") and the other m - 1 records (the "spine", spine index v at position 2v below k, v + k
// above) form a perfect tree. Extra i hangs under spine record i when i is even, under spine record
// i + 1 otherwise: exactly where the vine rotations leave it.
class ShapeBuilder {
 public:
  ShapeBuilder(ItemRecord* biggest, uint64_t extras) : cursor_(biggest), extras_(extras) {}

  // Builds the perfect subtree around 1-based spine index j whose lowest set bit is half, taking
  // records from the cursor in descending order. Returns its root.
  ItemRecord* Build(uint64_t j, uint64_t half) {
    if (half == 1) return BuildLeaf(j - 1);
    ItemRecord* higher = Build(j + half / 2, half / 2);
    ItemRecord* node = Take();
    ItemRecord* lower = Build(j - half / 2, half / 2);
    Link(node, lower, higher);
    return node;
  }

 private:
  // Spine record v is a leaf of the perfect tree; extras on either side of it end up as its children.
  ItemRecord* BuildLeaf(uint64_t v) {
    ItemRecord* higher = (v < extras_ && v % 2 == 0) ? Take() : nullptr;
    if (higher != nullptr) Link(higher, nullptr, nullptr);
    ItemRecord* node = Take();
    ItemRecord* lower = (v >= 1 && v - 1 < extras_ && (v - 1) % 2 == 1) ? Take() : nullptr;
    if (lower != nullptr) Link(lower, nullptr, nullptr);
    Link(node, lower, higher);
    return node;
  }

  // The flattened records are chained from the biggest through LowerChild.
  ItemRecord* Take() {
    ItemRecord* node = cursor_;
    cursor_ = node->LowerChild;
    return node;
  }

  static void Link(ItemRecord* node, ItemRecord* lower, ItemRecord* higher) {
    node->LowerChild = lower;
    node->HigherChild = higher;
    if (lower != nullptr) lower->ParentNode = node;
    if (higher != nullptr) higher->ParentNode = node;
  }

  ItemRecord* cursor_;
  uint64_t extras_;
};

// A growable array of records that keeps its room between rebuilds, so that a volume's rebuilds
// allocate only when it grows. Only the engine's thread rebuilds.
struct RecordBuffer {
  ItemRecord** Records = nullptr;
  uint64_t Size = 0;
  uint64_t Capacity = 0;

  bool Push(ItemRecord* item) {
    if (Size == Capacity) {
      const uint64_t capacity = Capacity < 512 ? 1024 : Capacity * 2;
      auto** grown = new (std::nothrow) ItemRecord*[capacity];
      if (grown == nullptr) return false;
      if (Size != 0) std::memcpy(grown, Records, Size * sizeof *Records);
      delete[] Records;
      Records = grown;
      Capacity = capacity;
    }
    Records[Size++] = item;
    return true;
  }
  void Release() {
    delete[] Records;
    Records = nullptr;
    Size = 0;
    Capacity = 0;
  }
  ~RecordBuffer() { delete[] Records; }
};
thread_local RecordBuffer Order;  // the records in key order
thread_local RecordBuffer Path;   // the records above the one in hand during the in-order pass

// The key order of the last rebuild and what was inserted since, so that the next rebuild can
// merge instead of walking the whole tree. It holds only while nothing else changed that tree:
// any unlink, a new tree or another tree ends it.
struct KeyedRecord {
  uint64_t Key;
  ItemRecord* Item;
};
struct OrderCache {
  const DefragState* Owner = nullptr;
  const ItemRecord* Root = nullptr;  // the root the tree had when the cache was last brought up to date
  std::vector<uint64_t> Keys;        // the key of each record of Order
  std::vector<KeyedRecord> Added;    // inserted since, in insertion order
  ItemRecord* Biggest = nullptr;     // the last record in key order
  uint64_t BiggestKey = 0;

  bool Holds(const DefragState* state) const {
    return Owner == state && state->ItemsByLcn != nullptr && state->ItemsByLcn == Root;
  }
  void Forget() {
    Owner = nullptr;
    Root = nullptr;
    Added.clear();
    Biggest = nullptr;
  }
};
thread_local OrderCache Cache;

// The clusters of every record's subtree (SubtreeClusters), made at the first ClustersFrom and kept
// in step by insertions and unlinks from then on; a rebuild, a new tree or another tree ends them
// (the next question makes them again).
struct SubtreeSums {
  const DefragState* Owner = nullptr;
  const ItemRecord* Root = nullptr;  // the root the tree had when the sums were last brought up to date

  bool Hold(const DefragState* state) const {
    return Owner == state && state->ItemsByLcn != nullptr && state->ItemsByLcn == Root;
  }
  void Forget() {
    Owner = nullptr;
    Root = nullptr;
  }
  // After an insertion or an unlink that kept them.
  void Follow(const DefragState* state) { Root = state->ItemsByLcn; }
};
thread_local SubtreeSums Sums;

// The insertions and unlinks of every tree, counted, with the run of the latest ones that concern
// one record of one tree.
struct OrderChanges {
  uint64_t Count = 0;
  const DefragState* State = nullptr;
  ItemRecord* Record = nullptr;  // null after a freed tree
  uint64_t Since = 0;            // the count of the first change of the run
  bool InTree = false;

  void Note(const DefragState* state, ItemRecord* record, bool inTree) {
    Count++;
    if (state != State || record != Record || record == nullptr) {
      State = state;
      Record = record;
      Since = Count;
    }
    InTree = inTree;
  }
};
thread_local OrderChanges Changes;

// Every subtree's clusters, children before parents.
void MakeSums(DefragState* state) {
  std::vector<ItemRecord*> preorder;
  std::vector<ItemRecord*> pending;
  if (state->ItemsByLcn != nullptr) pending.push_back(state->ItemsByLcn);
  while (!pending.empty()) {
    ItemRecord* item = pending.back();
    pending.pop_back();
    preorder.push_back(item);
    if (item->LowerChild != nullptr) pending.push_back(item->LowerChild);
    if (item->HigherChild != nullptr) pending.push_back(item->HigherChild);
  }
  for (auto at = preorder.rbegin(); at != preorder.rend(); ++at) {
    ItemRecord* item = *at;
    item->SubtreeClusters = item->SizeInClusters;
    if (item->LowerChild != nullptr) item->SubtreeClusters += item->LowerChild->SubtreeClusters;
    if (item->HigherChild != nullptr) item->SubtreeClusters += item->HigherChild->SubtreeClusters;
  }
  Sums.Owner = state;
  Sums.Root = state->ItemsByLcn;
}

void SubtractFromAncestors(ItemRecord* from, const ItemRecord* end, uint64_t clusters) {
  for (ItemRecord* node = from; node != end; node = node->ParentNode) node->SubtreeClusters -= clusters;
}

inline void Prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// One in-order pass into Order; false when a buffer cannot grow (the tree is unchanged). The path
// to the record in hand is kept rather than climbed again through the parents: on a large tree
// every climb is a wait for memory.
bool Collect(ItemRecord* root) {
  Order.Size = 0;
  Path.Size = 0;
  ItemRecord* item = root;
  while (item != nullptr || Path.Size != 0) {
    for (; item != nullptr; item = item->LowerChild) {
      // The higher subtree is visited after the lower one: ask for its root now.
      if (item->HigherChild != nullptr) Prefetch(item->HigherChild);
      if (!Path.Push(item)) return false;
    }
    item = Path.Records[--Path.Size];
    if (!Order.Push(item)) return false;
    item = item->HigherChild;
  }
  return true;
}

// Order from the last rebuild's order and the records inserted since: each went in after every
// record whose key is smaller or equal, so the tree's order is the stable merge of the two with
// the older record first among equal keys. Merged from the back, so that records that arrive
// in increasing order cost only their own places.
bool MergeAdded() {
  std::vector<KeyedRecord>& added = Cache.Added;
  std::stable_sort(added.begin(), added.end(),
                   [](const KeyedRecord& a, const KeyedRecord& b) { return a.Key < b.Key; });
  const uint64_t old = Order.Size;
  for (size_t i = 0; i < added.size(); i++) {
    if (!Order.Push(nullptr)) return false;
  }
  std::vector<uint64_t>& keys = Cache.Keys;
  keys.resize(Order.Size);
  uint64_t from = old;
  uint64_t to = Order.Size;
  for (size_t next = added.size(); next-- > 0;) {
    const KeyedRecord& record = added[next];
    while (from > 0 && keys[from - 1] > record.Key) {
      --from;
      --to;
      Order.Records[to] = Order.Records[from];
      keys[to] = keys[from];
    }
    --to;
    Order.Records[to] = record.Item;
    keys[to] = record.Key;
  }
  added.clear();
  return true;
}

void SetChildren(ItemRecord* node, ItemRecord* lower, ItemRecord* higher) {
  node->LowerChild = lower;
  node->HigherChild = higher;
  if (lower != nullptr) lower->ParentNode = node;
  if (higher != nullptr) higher->ParentNode = node;
}

// The same shape as ShapeBuilder, assigned from the records' ranks: no link depends on another record's
// links, so the writes need not wait for one another, and parts of the array can be shaped at the
// same time.
class RankShape {
 public:
  RankShape(ItemRecord** records, uint64_t count) : records_(records) {
    while (spine_ <= (count + 1) / 2) spine_ *= 2;
    extras_ = count + 1 - spine_;
  }

  uint64_t SpineCount() const { return spine_; }
  ItemRecord* Root() const { return SpineAt(spine_ / 2 - 1); }

  // The links of spine records j in [from, to) (1-based) and of extras with the same numbers less one.
  void Link(uint64_t from, uint64_t to) const {
    for (uint64_t e = from - 1; e < to - 1 && e < extras_; e++) SetChildren(ExtraAt(e), nullptr, nullptr);
    for (uint64_t j = from; j < to; j++) {
      const uint64_t half = j & (~j + 1);
      const uint64_t v = j - 1;
      ItemRecord* lower = nullptr;
      ItemRecord* higher = nullptr;
      if (half > 1) {
        lower = SpineAt(v - half / 2);
        higher = SpineAt(v + half / 2);
      } else {
        // A leaf of the perfect tree: an even extra hangs above the spine record of its own number, an
        // odd one below the next.
        if (v < extras_ && v % 2 == 0) higher = ExtraAt(v);
        if (v >= 1 && v - 1 < extras_ && (v - 1) % 2 == 1) lower = ExtraAt(v - 1);
      }
      SetChildren(SpineAt(v), lower, higher);
    }
  }

 private:
  // In key order the records run spine 0, extra 0, spine 1, extra 1, ..., spine k, spine k + 1, ...
  ItemRecord* SpineAt(uint64_t v) const { return records_[v <= extras_ ? 2 * v : v + extras_]; }
  ItemRecord* ExtraAt(uint64_t e) const { return records_[2 * e + 1]; }

  ItemRecord** records_;
  uint64_t spine_ = 1;
  uint64_t extras_ = 0;
};

// Below this many records one thread sets the links faster than several can be started.
constexpr uint64_t ParallelShapeFrom = 1 << 17;
constexpr unsigned ShapeThreads = 4;

ItemRecord* ShapeFromOrder(ItemRecord** records, uint64_t count) {
  const RankShape shape(records, count);
  const uint64_t spine = shape.SpineCount();
  unsigned threads = 1;
  if (count >= ParallelShapeFrom) threads = std::clamp(std::thread::hardware_concurrency(), 1u, ShapeThreads);
  if (threads == 1) {
    shape.Link(1, spine);
    return shape.Root();
  }
  // Every record's links are written by exactly one part, so the parts share nothing they write.
  std::vector<std::thread> helpers;
  const uint64_t part = (spine - 1 + threads - 1) / threads;
  for (unsigned t = 1; t < threads; t++) {
    const uint64_t from = 1 + part * t;
    const uint64_t to = std::min(spine, from + part);
    if (from >= to) break;
    try {
      helpers.emplace_back([&shape, from, to] { shape.Link(from, to); });
    } catch (const std::system_error&) {
      shape.Link(from, to);  // no thread to be had: this one does that part too
    }
  }
  shape.Link(1, std::min(spine, 1 + part));
  for (std::thread& helper : helpers) helper.join();
  return shape.Root();
}

// Without memory for the buffer: chain the records through LowerChild and build from the chain.
ItemRecord* ShapeFromChain(ItemRecord* root) {
  // NextItem follows the records' neighbours, not their links, so LowerChild of a record already
  // passed can carry the chain back to the smaller records.
  uint64_t count = 0;
  ItemRecord* previous = nullptr;
  for (ItemRecord* item = MinItem(root); item != nullptr;) {
    ItemRecord* next = NextItem(item);
    item->LowerChild = previous;
    previous = item;
    item = next;
    count++;
  }
  uint64_t spine = 1;  // m: the largest power of two not above count + 1
  while (spine <= (count + 1) / 2) spine *= 2;
  ShapeBuilder builder(previous, count + 1 - spine);
  return builder.Build(spine / 2, spine / 2);
}

}  // namespace

uint64_t FirstLcn(const ItemRecord* item) {
  if (item == nullptr) return 0;
  return RealRuns(item).begin()->Lcn;
}

void InsertItem(DefragState* state, ItemRecord* item) {
  if (item == nullptr) return;
  const uint64_t key = FirstLcn(item);
  item->TreeKey = key;
  const bool cached = Cache.Holds(state);
  if (!cached && Cache.Owner == state) Cache.Forget();  // a new tree in the same place
  const bool summed = Sums.Hold(state);
  if (!summed && Sums.Owner == state) Sums.Forget();
  const bool indexed = cluster_index::Follows(state);
  ItemRecord* parent = nullptr;
  bool higher = false;
  if (cached && Cache.Biggest != nullptr && Cache.BiggestKey <= key) {
    // The descent would go to the higher side at every record and end at the biggest.
    parent = Cache.Biggest;
    higher = true;
  } else {
    for (ItemRecord* node = state->ItemsByLcn; node != nullptr;) {
      parent = node;
      higher = node->TreeKey <= key;  // equal keys go after the ones already there
      node = higher ? node->HigherChild : node->LowerChild;
    }
  }
  item->ParentNode = parent;
  item->LowerChild = nullptr;
  item->HigherChild = nullptr;
  // A new leaf comes right after its parent in key order when it is the higher child, right
  // before it when it is the lower one.
  ItemRecord* prev = nullptr;
  ItemRecord* next = nullptr;
  if (parent == nullptr) {
    state->ItemsByLcn = item;
  } else if (higher) {
    parent->HigherChild = item;
    prev = parent;
    next = parent->NextInTree;
  } else {
    parent->LowerChild = item;
    prev = parent->PrevInTree;
    next = parent;
  }
  item->PrevInTree = prev;
  item->NextInTree = next;
  if (prev != nullptr) prev->NextInTree = item;
  if (next != nullptr) next->PrevInTree = item;
  if (summed) {
    item->SubtreeClusters = item->SizeInClusters;
    for (ItemRecord* node = parent; node != nullptr; node = node->ParentNode)
      node->SubtreeClusters += item->SizeInClusters;
    Sums.Follow(state);
  }
  if (indexed) {
    cluster_index::Added(item);
    cluster_index::Followed(state);
  }
  Changes.Note(state, item, true);
  if (cached) {
    Cache.Added.push_back({key, item});
    if (Cache.Biggest != nullptr && Cache.BiggestKey <= key) {
      Cache.Biggest = item;
      Cache.BiggestKey = key;
    }
  }
  state->InsertsSinceRebuild++;
  if (state->InsertsSinceRebuild >= InsertsPerRebuild) {
    state->InsertsSinceRebuild = 0;
    RebuildItemTree(state);
  }
}

void UnlinkItem(DefragState* state, ItemRecord* item) {
  if (item == nullptr || state->ItemsByLcn == nullptr) return;
  if (Cache.Owner == state) Cache.Forget();
  const bool summed = Sums.Hold(state);
  if (!summed && Sums.Owner == state) Sums.Forget();
  const bool indexed = cluster_index::Follows(state);
  if (indexed) cluster_index::Removed(item);
  if (item->PrevInTree != nullptr) item->PrevInTree->NextInTree = item->NextInTree;
  if (item->NextInTree != nullptr) item->NextInTree->PrevInTree = item->PrevInTree;
  item->PrevInTree = nullptr;
  item->NextInTree = nullptr;
  ItemRecord* parent = item->ParentNode;
  ItemRecord* higher = item->HigherChild;
  // Whatever takes the record's place holds its subtree but the record itself.
  if (summed) SubtractFromAncestors(parent, nullptr, item->SizeInClusters);
  const uint64_t remaining = item->SubtreeClusters - item->SizeInClusters;
  if (higher == nullptr) {
    ReplaceChild(state, parent, item, item->LowerChild);
  } else if (higher->LowerChild == nullptr) {
    ReplaceChild(state, parent, item, higher);
    higher->LowerChild = item->LowerChild;
    if (higher->LowerChild != nullptr) higher->LowerChild->ParentNode = higher;
    if (summed) higher->SubtreeClusters = remaining;
  } else {
    ItemRecord* successor = MinItem(higher);
    // The successor leaves the subtrees from its parent up to the higher child.
    if (summed) SubtractFromAncestors(successor->ParentNode, item, successor->SizeInClusters);
    ReplaceChild(state, successor->ParentNode, successor, successor->HigherChild);
    ReplaceChild(state, parent, item, successor);
    successor->LowerChild = item->LowerChild;
    successor->HigherChild = item->HigherChild;
    if (successor->LowerChild != nullptr) successor->LowerChild->ParentNode = successor;
    if (successor->HigherChild != nullptr) successor->HigherChild->ParentNode = successor;
    if (summed) successor->SubtreeClusters = remaining;
  }
  if (summed) Sums.Follow(state);
  if (indexed) cluster_index::Followed(state);
  Changes.Note(state, item, false);
}

// Gives the tree the shape that flattening it into a vine hanging from the biggest key and
// rotating every other record up would give, without the rotations: one in-order pass puts the
// records in an array, and each record's links follow from its rank.
void RebuildItemTree(DefragState* state) {
  ItemRecord* root = state->ItemsByLcn;
  if (root == nullptr) return;
  if (Sums.Owner == state) Sums.Forget();
  const bool indexed = cluster_index::Follows(state);
  bool ordered = false;
  if (Cache.Holds(state)) {
    ordered = MergeAdded();
  } else {
    Cache.Forget();
    ordered = Collect(root);
    if (ordered) {
      Cache.Keys.resize(Order.Size);
      for (uint64_t i = 0; i < Order.Size; i++) Cache.Keys[i] = Order.Records[i]->TreeKey;
    }
  }
  if (!ordered) {
    Cache.Forget();
    RebuildItemTreeInPlace(state);
    if (indexed) cluster_index::Followed(state);
    return;
  }
  ItemRecord* top = ShapeFromOrder(Order.Records, Order.Size);
  top->ParentNode = nullptr;
  state->ItemsByLcn = top;
  Cache.Owner = state;
  Cache.Root = top;
  Cache.Biggest = Order.Records[Order.Size - 1];
  Cache.BiggestKey = Cache.Keys[Order.Size - 1];
  if (indexed) cluster_index::Followed(state);
}

void RebuildItemTreeInPlace(DefragState* state) {
  if (state->ItemsByLcn == nullptr) return;
  if (Cache.Owner == state) Cache.Forget();
  if (Sums.Owner == state) Sums.Forget();
  const bool indexed = cluster_index::Follows(state);
  ItemRecord* top = ShapeFromChain(state->ItemsByLcn);
  top->ParentNode = nullptr;
  state->ItemsByLcn = top;
  if (indexed) cluster_index::Followed(state);
}

void ReleaseRebuildBuffer() {
  Order.Release();
  Path.Release();
  Cache.Forget();
  Sums.Forget();
  cluster_index::Forget();
  std::vector<uint64_t>().swap(Cache.Keys);
  std::vector<KeyedRecord>().swap(Cache.Added);
}

void FreeItem(ItemRecord* item) {
  if (item == nullptr) return;
  delete[] item->Path;
  for (Extent* extent = item->Extents; extent != nullptr;) {
    Extent* next = extent->Next;
    delete extent;
    extent = next;
  }
  delete item;
}

// Post-order without recursion: a tree that grew as a chain between two rebuilds is as deep as it
// is long.
void FreeItemTree(ItemRecord* top) {
  Cache.Forget();
  Sums.Forget();
  cluster_index::Forget();
  Changes.Note(nullptr, nullptr, false);
  ItemRecord* item = top;
  while (item != nullptr) {
    if (item->LowerChild != nullptr) {
      item = item->LowerChild;
    } else if (item->HigherChild != nullptr) {
      item = item->HigherChild;
    } else {
      ItemRecord* parent = item == top ? nullptr : item->ParentNode;
      if (parent != nullptr) {
        if (parent->LowerChild == item) {
          parent->LowerChild = nullptr;
        } else {
          parent->HigherChild = nullptr;
        }
      }
      FreeItem(item);
      item = parent;
    }
  }
}

ItemRecord* MinItem(ItemRecord* top) {
  if (top == nullptr) return nullptr;
  while (top->LowerChild != nullptr) top = top->LowerChild;
  return top;
}

ItemRecord* MaxItem(ItemRecord* top) {
  if (top == nullptr) return nullptr;
  while (top->HigherChild != nullptr) top = top->HigherChild;
  return top;
}

uint64_t OrderChangeCount() { return Changes.Count; }

bool OrderChangedOnlyBy(const DefragState* state, uint64_t count, ItemRecord** moved, bool* inTree) {
  *moved = nullptr;
  *inTree = false;
  if (count == Changes.Count) return true;
  if (count > Changes.Count || Changes.State != state || Changes.Record == nullptr || Changes.Since > count + 1) {
    return false;
  }
  *moved = Changes.Record;
  *inTree = Changes.InTree;
  return true;
}

uint64_t ClustersFrom(DefragState* state, uint64_t lcn) {
  if (!Sums.Hold(state)) MakeSums(state);
  uint64_t clusters = 0;
  for (const ItemRecord* node = state->ItemsByLcn; node != nullptr;) {
    if (node->TreeKey >= lcn) {
      // Everything above it counts; below it, some may.
      clusters += node->SizeInClusters;
      if (node->HigherChild != nullptr) clusters += node->HigherChild->SubtreeClusters;
      node = node->LowerChild;
    } else {
      node = node->HigherChild;
    }
  }
  return clusters;
}

ItemRecord* ItemWithLcn(DefragState* state, uint64_t lcn) {
  ItemRecord* node = state->ItemsByLcn;
  while (node != nullptr) {
    const uint64_t key = node->TreeKey;
    if (key == lcn) return node;
    node = lcn < key ? node->LowerChild : node->HigherChild;
  }
  return nullptr;
}

ItemRecord* ItemHoldingLcn(DefragState* state, uint64_t lcn) {
  ItemRecord* found = ItemWithLcn(state, lcn);
  if (found != nullptr) return found;
  if (cluster_index::Holder(state, lcn, &found)) return found;
  // Runs overlap: the first record in key order that holds the cluster.
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item != nullptr; item = NextItem(item)) {
    for (const RealRun& run : RealRuns(item)) {
      if (run.Lcn <= lcn && lcn - run.Lcn < run.Length) return item;
    }
  }
  return nullptr;
}

bool RangeIsSplit(const ItemRecord* item, uint64_t offset, uint64_t count) {
  const uint64_t end = offset + count;
  uint64_t done = 0;
  uint64_t expected = 0;  // 0: no real extent yet
  uint64_t fragmentStart = 0;
  for (const RealRun& run : RealRuns(item)) {
    if (expected != 0 && run.Lcn != expected) {
      if (fragmentStart >= end) return false;
      if (fragmentStart > offset) return true;
      if (offset < done && done < end) return true;
      fragmentStart = done;
    }
    done += run.Length;
    expected = run.Lcn + run.Length;
  }
  if (fragmentStart >= end) return false;
  if (fragmentStart > offset) return true;
  return offset < done && done < end;
}
