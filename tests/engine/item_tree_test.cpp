// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/item_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace {

// Records live in the fixture, so a test can build and drop trees without owning heap records.
class TreeTest : public testing::Test {
 protected:
  // A record whose extents are the (lcn, nextVcn) pairs; SizeInBytes carries an id for the checks.
  ItemRecord* Make(uint64_t id, std::initializer_list<std::pair<uint64_t, uint64_t>> runs) {
    ItemRecord& item = records_.emplace_back();
    item = ItemRecord{};
    item.SizeInBytes = id;
    Extent** tail = &item.Extents;
    for (const auto& [lcn, nextVcn] : runs) {
      Extent& extent = extents_.emplace_back(Extent{lcn, nextVcn, nullptr});
      *tail = &extent;
      tail = &extent.Next;
    }
    return &item;
  }
  ItemRecord* MakeAt(uint64_t id, uint64_t lcn) { return Make(id, {{lcn, 1}}); }

  // Inserts without letting the counter reach a rebuild.
  void InsertQuietly(ItemRecord* item) {
    InsertItem(&state_, item);
    state_.InsertsSinceRebuild = 0;
  }

  DefragState state_{};

 private:
  std::deque<ItemRecord> records_;
  std::deque<Extent> extents_;
};

uint64_t Id(const ItemRecord* item) { return item == nullptr ? UINT64_MAX : item->SizeInBytes; }

int Height(const ItemRecord* top) {
  // Iterative: chains between rebuilds can be thousands deep.
  int best = 0;
  std::vector<std::pair<const ItemRecord*, int>> stack;
  if (top != nullptr) stack.push_back({top, 1});
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    best = std::max(best, depth);
    if (node->LowerChild != nullptr) stack.push_back({node->LowerChild, depth + 1});
    if (node->HigherChild != nullptr) stack.push_back({node->HigherChild, depth + 1});
  }
  return best;
}

int MinimalHeight(uint64_t n) {
  int height = 0;
  while (n > 0) {
    height++;
    n /= 2;
  }
  return height;
}

// The records in the order of the tree's links, walked without the neighbour links.
std::vector<const ItemRecord*> LinkOrder(const ItemRecord* root) {
  std::vector<const ItemRecord*> order;
  std::vector<const ItemRecord*> path;
  for (const ItemRecord* item = root; item != nullptr || !path.empty();) {
    for (; item != nullptr; item = item->LowerChild) path.push_back(item);
    item = path.back();
    path.pop_back();
    order.push_back(item);
    item = item->HigherChild;
  }
  return order;
}

// Checks the links, the neighbours of every record both ways against them, the keys and their
// order; returns the in-order ids.
std::vector<uint64_t> InOrderChecked(const DefragState& state) {
  std::vector<uint64_t> ids;
  const ItemRecord* root = state.ItemsByLcn;
  if (root == nullptr) return ids;
  EXPECT_EQ(root->ParentNode, nullptr);
  const std::vector<const ItemRecord*> order = LinkOrder(root);
  uint64_t lastKey = 0;
  size_t rank = 0;
  for (ItemRecord* item = MinItem(state.ItemsByLcn); item != nullptr; item = NextItem(item), rank++) {
    if (item->LowerChild != nullptr) {
      EXPECT_EQ(item->LowerChild->ParentNode, item) << Id(item);
    }
    if (item->HigherChild != nullptr) {
      EXPECT_EQ(item->HigherChild->ParentNode, item) << Id(item);
    }
    if (rank >= order.size()) {
      ADD_FAILURE() << "more records by their neighbours than by the links";
      break;
    }
    EXPECT_EQ(item, order[rank]) << "rank " << rank;
    EXPECT_EQ(PrevItem(item), rank == 0 ? nullptr : order[rank - 1]) << Id(item);
    EXPECT_EQ(item->TreeKey, FirstLcn(item)) << Id(item);
    EXPECT_LE(lastKey, FirstLcn(item)) << Id(item);
    lastKey = FirstLcn(item);
    ids.push_back(Id(item));
  }
  EXPECT_EQ(rank, order.size());
  EXPECT_EQ(MaxItem(state.ItemsByLcn), order.back());
  return ids;
}

// The rebuild as a sequence of rotations: flatten into a vine through LowerChild with the biggest
// key on top, then rotate k records at the bottom and every other record of the rest, pass by pass.
void RotateUp(DefragState* state, ItemRecord* x) {
  ItemRecord* p = x->ParentNode;
  ItemRecord* g = p->ParentNode;
  if (x == p->LowerChild) {
    p->LowerChild = x->HigherChild;
    if (x->HigherChild != nullptr) x->HigherChild->ParentNode = p;
    x->HigherChild = p;
  } else {
    p->HigherChild = x->LowerChild;
    if (x->LowerChild != nullptr) x->LowerChild->ParentNode = p;
    x->LowerChild = p;
  }
  p->ParentNode = x;
  x->ParentNode = g;
  if (g == nullptr) {
    state->ItemsByLcn = x;
  } else if (g->LowerChild == p) {
    g->LowerChild = x;
  } else {
    g->HigherChild = x;
  }
}

void RebuildByRotations(DefragState* state) {
  ItemRecord* current = state->ItemsByLcn;
  ItemRecord* bottom = nullptr;
  int64_t n = 0;
  while (current != nullptr) {
    if (current->HigherChild != nullptr) {
      ItemRecord* b = current->HigherChild;
      RotateUp(state, b);
      current = b;
    } else {
      n++;
      bottom = current;
      current = current->LowerChild;
    }
  }
  int64_t m = 1;
  while (m < n + 2) m *= 2;
  m /= 2;
  int64_t k = n + 1 - m;
  if (n == 0) return;
  ItemRecord* s = bottom;
  while (true) {
    if (k <= 0) {
      s = s->ParentNode;
      if (s == nullptr) return;
    }
    ItemRecord* x = s;
    while (true) {
      if (x->ParentNode == nullptr) break;
      RotateUp(state, x);
      k--;
      x = x->ParentNode;
      if (k == 0 || x == nullptr) break;
    }
  }
}

// For every in-order position: the ids of the record, its parent and its children.
struct Shape {
  std::vector<uint64_t> self, parent, lower, higher;
  bool operator==(const Shape&) const = default;
};

Shape ShapeOf(const DefragState& state) {
  Shape shape;
  for (ItemRecord* item = MinItem(state.ItemsByLcn); item != nullptr; item = NextItem(item)) {
    shape.self.push_back(Id(item));
    shape.parent.push_back(Id(item->ParentNode));
    shape.lower.push_back(Id(item->LowerChild));
    shape.higher.push_back(Id(item->HigherChild));
  }
  return shape;
}

// Two trees of the same n records inserted in the same random order (keys with many repeats):
// one rebuilt by rotations, one by RebuildItemTree; they must agree link by link.
class RebuildShapeTest : public testing::Test {
 protected:
  void Compare(uint64_t n, std::mt19937_64& random, void (*rebuild)(DefragState*) = RebuildItemTree) {
    SCOPED_TRACE(n);
    std::vector<uint64_t> keys(n);
    std::uniform_int_distribution<uint64_t> key(0, n / 3 + 1);
    for (auto& k : keys) k = key(random);
    DefragState reference{};
    DefragState fast{};
    Fill(&reference, referenceRecords_, keys);
    Fill(&fast, fastRecords_, keys);
    const std::vector<uint64_t> before = InOrderChecked(fast);
    RebuildByRotations(&reference);
    rebuild(&fast);
    const Shape expected = ShapeOf(reference);
    ASSERT_EQ(expected, ShapeOf(fast));
    EXPECT_EQ(InOrderChecked(fast), before);
    EXPECT_EQ(Height(fast.ItemsByLcn), MinimalHeight(n));
    EXPECT_EQ(fast.ItemsByLcn == nullptr ? UINT64_MAX : Id(fast.ItemsByLcn),
              reference.ItemsByLcn == nullptr ? UINT64_MAX : Id(reference.ItemsByLcn));
  }

 private:
  static void Fill(DefragState* state, std::vector<ItemRecord>& records, const std::vector<uint64_t>& keys) {
    records.assign(keys.size(), ItemRecord{});
    extents_.resize(std::max(extents_.size(), keys.size()));
    for (size_t i = 0; i < keys.size(); i++) {
      // Extents are shared between the two trees: they are only read.
      extents_[i] = Extent{keys[i], 1, nullptr};
      records[i].SizeInBytes = i;
      records[i].Extents = &extents_[i];
      InsertItem(state, &records[i]);
      state->InsertsSinceRebuild = 0;
    }
  }

  std::vector<ItemRecord> referenceRecords_, fastRecords_;
  static inline std::vector<Extent> extents_;
};

TEST_F(RebuildShapeTest, EverySizeUpTo3000MatchesTheRotations) {
  std::mt19937_64 random(7);
  for (uint64_t n = 0; n <= 3000; n++) Compare(n, random);
}

TEST_F(RebuildShapeTest, TheRebuildWithoutItsBufferMatchesTheRotations) {
  std::mt19937_64 random(5);
  for (uint64_t n = 0; n <= 1100; n++) Compare(n, random, RebuildItemTreeInPlace);
  for (uint64_t n : {4095, 4096, 4097, 30000}) Compare(n, random, RebuildItemTreeInPlace);
}

TEST_F(RebuildShapeTest, BiggerSizesMatchTheRotations) {
  std::mt19937_64 random(11);
  // 140,000 and more are shaped by several threads.
  std::vector<uint64_t> sizes = {4095, 4096, 4097, 65535, 65536, 100000, 140000};
  std::uniform_int_distribution<uint64_t> size(3001, 70000);
  for (int i = 0; i < 6; i++) sizes.push_back(size(random));
  for (uint64_t n : sizes) Compare(n, random);
}

// The rebuilds that InsertItem makes on its own merge what came since the last one into its key
// order; with moves in between (unlink, new key, insert) they fall back to walking the tree. Either
// way every rebuild must leave the shape the rotations give.
TEST(MergedRebuildTest, EveryRebuildOfAnAnalysisAndItsMovesMatchesTheRotations) {
  std::mt19937_64 random(23);
  constexpr size_t Count = 5500;
  std::deque<ItemRecord> fastRecords(Count), referenceRecords(Count);
  std::deque<Extent> fastExtents(Count), referenceExtents(Count);
  DefragState fast{};
  DefragState reference{};
  uint64_t referenceInserts = 0;
  auto insert = [&](size_t i, uint64_t key) {
    fastExtents[i] = Extent{key, 1, nullptr};
    referenceExtents[i] = Extent{key, 1, nullptr};
    fastRecords[i].SizeInBytes = referenceRecords[i].SizeInBytes = i;
    fastRecords[i].Extents = &fastExtents[i];
    referenceRecords[i].Extents = &referenceExtents[i];
    InsertItem(&fast, &fastRecords[i]);
    InsertItem(&reference, &referenceRecords[i]);
    reference.InsertsSinceRebuild = 0;
    if (++referenceInserts % 1000 == 0) {
      RebuildByRotations(&reference);
      ASSERT_EQ(ShapeOf(reference), ShapeOf(fast)) << "rebuild after insertion " << referenceInserts;
    }
  };
  // Mostly increasing keys as a walk of a freshly written volume gives them, with repeats and
  // some that land anywhere.
  uint64_t next = 1000;
  for (size_t i = 0; i < Count; i++) {
    next += random() % 3;
    const uint64_t key = random() % 5 == 0 ? random() % (next + 1) : next;
    insert(i, key);
    if (i == 3200) {
      // Moves: each record leaves the tree and comes back under a new key.
      for (int move = 0; move < 700; move++) {
        const size_t moved = random() % (i + 1);
        UnlinkItem(&fast, &fastRecords[moved]);
        UnlinkItem(&reference, &referenceRecords[moved]);
        insert(moved, random() % next);
      }
    }
  }
  EXPECT_EQ(ShapeOf(reference), ShapeOf(fast));
  // The neighbours follow the unlinks, the insertions and the rebuilds.
  EXPECT_EQ(InOrderChecked(fast), InOrderChecked(reference));
}

TEST_F(TreeTest, KeyIsTheFirstRealCluster) {
  struct Case {
    const char* name;
    ItemRecord* item;
    uint64_t key;
  };
  const Case cases[] = {
      {"no extents", Make(1, {}), 0},
      {"only virtual", Make(2, {{VirtualLcn, 8}, {VirtualLcn, 9}}), 0},
      {"virtual first", Make(3, {{VirtualLcn, 8}, {700, 12}, {300, 14}}), 700},
      {"real first", Make(4, {{42, 3}, {VirtualLcn, 8}}), 42},
      {"real at cluster 0", Make(5, {{0, 3}, {9, 8}}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstLcn(c.item), c.key) << c.name;
  // Keys compare unsigned: a key above 2^63 sorts last, key 0 items first in insertion order.
  InsertItem(&state_, MakeAt(10, 0x8000000000000000ULL));
  InsertItem(&state_, MakeAt(11, 5));
  for (const Case& c : cases) InsertItem(&state_, c.item);
  EXPECT_EQ(InOrderChecked(state_), (std::vector<uint64_t>{1, 2, 5, 11, 4, 3, 10}));
}

TEST_F(TreeTest, EmptyTree) {
  EXPECT_EQ(MinItem(state_.ItemsByLcn), nullptr);
  EXPECT_EQ(MaxItem(state_.ItemsByLcn), nullptr);
  EXPECT_EQ(ItemWithLcn(&state_, 0), nullptr);
  EXPECT_EQ(ItemHoldingLcn(&state_, 0), nullptr);
  ItemRecord* loose = MakeAt(1, 5);
  UnlinkItem(&state_, loose);
  UnlinkItem(&state_, nullptr);
  InsertItem(&state_, nullptr);
  EXPECT_EQ(state_.ItemsByLcn, nullptr);
  EXPECT_EQ(state_.InsertsSinceRebuild, 0);
  RebuildItemTree(&state_);
  EXPECT_EQ(state_.ItemsByLcn, nullptr);
}

TEST_F(TreeTest, EqualKeysKeepInsertionOrderAcrossRebuilds) {
  // 2,100 records with keys cycling over 7 values: the 1000th and 2000th insertions rebuild.
  std::vector<std::vector<uint64_t>> expectedByKey(7);
  for (uint64_t i = 0; i < 2100; i++) {
    const uint64_t key = (i * 5) % 7 * 100;
    InsertItem(&state_, MakeAt(i, key));
    expectedByKey[key / 100].push_back(i);
    if (i == 998 || i == 999 || i == 1999 || i == 2099) {
      SCOPED_TRACE(i);
      std::vector<uint64_t> expected;
      for (const auto& ids : expectedByKey) expected.insert(expected.end(), ids.begin(), ids.end());
      EXPECT_EQ(InOrderChecked(state_), expected);
    }
  }
  // Walking back gives the same sequence reversed.
  std::vector<uint64_t> backwards;
  for (ItemRecord* item = MaxItem(state_.ItemsByLcn); item != nullptr; item = PrevItem(item)) {
    backwards.push_back(Id(item));
  }
  std::vector<uint64_t> forwards = InOrderChecked(state_);
  std::reverse(forwards.begin(), forwards.end());
  EXPECT_EQ(backwards, forwards);
}

TEST_F(TreeTest, RebuildComesWithEveryThousandthInsertion) {
  struct Step {
    int inserts;  // total so far
    int counter;
    int height;
  };
  // Increasing keys make a chain until the rebuild; after it a new chain grows under the biggest
  // record, which a rebuild of 1000 leaves on level 9 of 10.
  const Step steps[] = {{999, 999, 999}, {1000, 0, 10}, {1001, 1, 10}, {1999, 999, 1008}, {2000, 0, 11}};
  int inserted = 0;
  for (const Step& step : steps) {
    while (inserted < step.inserts) {
      InsertItem(&state_, MakeAt(inserted, 10 + inserted));
      inserted++;
    }
    SCOPED_TRACE(step.inserts);
    EXPECT_EQ(state_.InsertsSinceRebuild, step.counter);
    EXPECT_EQ(Height(state_.ItemsByLcn), step.height);
    const std::vector<uint64_t> ids = InOrderChecked(state_);
    ASSERT_EQ(ids.size(), static_cast<size_t>(step.inserts));
    for (size_t i = 0; i < ids.size(); i++) ASSERT_EQ(ids[i], i);
  }
}

TEST_F(TreeTest, IncreasingKeysLeaveAChainBelowTheBalancedPart) {
  std::vector<ItemRecord*> items;
  for (uint64_t i = 0; i < 2500; i++) {
    items.push_back(MakeAt(i, 1000 + i));
    InsertItem(&state_, items.back());
  }
  EXPECT_EQ(state_.InsertsSinceRebuild, 500);
  EXPECT_EQ(InOrderChecked(state_).size(), 2500u);
  // Records 2000 to 2499 form a chain of HigherChild links from the biggest record of the rest.
  EXPECT_EQ(items[2000]->ParentNode, items[1999]);
  for (int i = 2000; i < 2500; i++) {
    EXPECT_EQ(items[i]->LowerChild, nullptr);
    EXPECT_EQ(items[i]->HigherChild, i == 2499 ? nullptr : items[i + 1]);
  }
  // Cut the chain off: the first 2,000 records are a tree of minimal height.
  items[1999]->HigherChild = nullptr;
  EXPECT_EQ(Height(state_.ItemsByLcn), MinimalHeight(2000));
  items[1999]->HigherChild = items[2000];
}

TEST_F(TreeTest, WhichEqualKeyIsFoundDependsOnTheShape) {
  // Before the rebuild the first record is the root; afterwards the root of the rebuilt shape.
  std::vector<ItemRecord*> items;
  for (uint64_t i = 0; i < 999; i++) {
    items.push_back(MakeAt(i, 77));
    InsertItem(&state_, items.back());
  }
  EXPECT_EQ(ItemWithLcn(&state_, 77), items[0]);
  items.push_back(MakeAt(999, 77));
  InsertItem(&state_, items.back());
  EXPECT_EQ(ItemWithLcn(&state_, 77), state_.ItemsByLcn);
  EXPECT_NE(state_.ItemsByLcn, items[0]);
  EXPECT_EQ(ItemWithLcn(&state_, 76), nullptr);
  EXPECT_EQ(ItemWithLcn(&state_, 78), nullptr);
}

TEST_F(TreeTest, ItemWithLcnFollowsTheKeys) {
  const uint64_t keys[] = {50, 20, 80, 10, 30, 70, 90, 30};
  std::vector<ItemRecord*> items;
  for (uint64_t i = 0; i < std::size(keys); i++) {
    items.push_back(MakeAt(i, keys[i]));
    InsertItem(&state_, items.back());
  }
  for (uint64_t i = 0; i < 7; i++) EXPECT_EQ(ItemWithLcn(&state_, keys[i]), items[i]) << keys[i];
  for (uint64_t missing : {0, 15, 51, 95}) EXPECT_EQ(ItemWithLcn(&state_, missing), nullptr) << missing;
}

TEST_F(TreeTest, UnlinkKeepsTheRestInOrder) {
  // Tree from inserting 50 20 80 10 30 70 90 25 35 60 75 65 5:
  //            50
  //       20         80
  //     10  30     70   90
  //   5   25 35  60 75
  //                65
  const uint64_t keys[] = {50, 20, 80, 10, 30, 70, 90, 25, 35, 60, 75, 65, 5};
  struct Case {
    uint64_t key;
    uint64_t takesPlace;  // key of the record now where the unlinked one was; 0: none
  };
  const Case cases[] = {
      {5, 0},    // a leaf
      {10, 5},   // no HigherChild: the LowerChild moves up
      {60, 65},  // HigherChild without LowerChild moves up; nothing to hand over
      {90, 0},   // a leaf on the right edge
      {30, 35},  // HigherChild without LowerChild moves up and takes the LowerChild
      {80, 90},  // the same, one level higher
      {20, 25},  // successor found by descending the HigherChild's LowerChild links
      {70, 75},  // the same, handing over the subtree 60-65
      {50, 60},  // the root: successor 60 leaves its HigherChild 65 in its place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    DefragState state{};
    std::vector<ItemRecord*> items;
    for (uint64_t key : keys) {
      items.push_back(MakeAt(key, key));
      InsertItem(&state, items.back());
    }
    ItemRecord* target = ItemWithLcn(&state, c.key);
    ASSERT_NE(target, nullptr);
    ItemRecord* parent = target->ParentNode;
    const bool wasLower = parent != nullptr && parent->LowerChild == target;
    UnlinkItem(&state, target);
    ItemRecord* inPlace = parent == nullptr ? state.ItemsByLcn : (wasLower ? parent->LowerChild : parent->HigherChild);
    EXPECT_EQ(Id(inPlace), c.takesPlace == 0 ? UINT64_MAX : c.takesPlace);
    if (inPlace != nullptr) {
      EXPECT_EQ(inPlace->ParentNode, parent);
    }
    std::vector<uint64_t> expected(std::begin(keys), std::end(keys));
    std::sort(expected.begin(), expected.end());
    expected.erase(std::find(expected.begin(), expected.end(), c.key));
    EXPECT_EQ(InOrderChecked(state), expected);
    EXPECT_EQ(ItemWithLcn(&state, c.key), nullptr);
    EXPECT_EQ(state.InsertsSinceRebuild, static_cast<int32_t>(std::size(keys)));
    // Re-inserted, it sits at its key again.
    InsertItem(&state, target);
    EXPECT_EQ(ItemWithLcn(&state, c.key), target);
    EXPECT_EQ(InOrderChecked(state).size(), std::size(keys));
  }
}

TEST_F(TreeTest, UnlinkingTheOnlyRecordEmptiesTheTree) {
  ItemRecord* only = MakeAt(1, 9);
  InsertItem(&state_, only);
  UnlinkItem(&state_, only);
  EXPECT_EQ(state_.ItemsByLcn, nullptr);
  EXPECT_EQ(MinItem(state_.ItemsByLcn), nullptr);
}

TEST_F(TreeTest, RekeyAfterAMoveWalksInTheNewOrder) {
  std::vector<ItemRecord*> items;
  for (uint64_t i = 0; i < 6; i++) {
    items.push_back(MakeAt(i, 100 * (i + 1)));
    InsertQuietly(items.back());
  }
  // Item 1 moves from 200 to 650.
  UnlinkItem(&state_, items[1]);
  items[1]->Extents->Lcn = 650;
  InsertQuietly(items[1]);
  EXPECT_EQ(InOrderChecked(state_), (std::vector<uint64_t>{0, 2, 3, 4, 5, 1}));
}

TEST_F(TreeTest, ItemHoldingLcnFindsTheExtentThatHoldsTheCluster) {
  // Item 1: clusters 100-109 and 500-509, with a hole between; item 2: 200-203; item 3: no clusters.
  ItemRecord* split = Make(1, {{100, 10}, {VirtualLcn, 15}, {500, 25}});
  ItemRecord* small = Make(2, {{200, 4}});
  ItemRecord* empty = Make(3, {});
  for (ItemRecord* item : {split, small, empty}) InsertItem(&state_, item);
  struct Case {
    uint64_t lcn;
    ItemRecord* holder;
  };
  const Case cases[] = {
      {100, split},  // the key itself
      {109, split},   {110, nullptr}, {200, small},   {203, small},
      {204, nullptr}, {505, split},                                // inside the second real extent: found by the scan
      {509, split},   {510, nullptr}, {499, nullptr}, {0, empty},  // key 0 belongs to the record without clusters
  };
  for (const Case& c : cases) EXPECT_EQ(ItemHoldingLcn(&state_, c.lcn), c.holder) << c.lcn;
}

// The sums behind ClustersFrom are kept in step by every kind of unlink and by insertions, and made
// again after a rebuild: after every change the answer is the sum over a walk of the records.
TEST(ClustersFromTest, FollowsInsertionsUnlinksRebuildsAndNewSizes) {
  std::mt19937_64 random(31);
  constexpr size_t Count = 1500;
  std::deque<ItemRecord> records(Count);
  std::deque<Extent> extents(Count);
  std::vector<bool> inTree(Count, false);
  DefragState state{};
  auto walked = [&](uint64_t lcn) {
    uint64_t clusters = 0;
    for (ItemRecord* item = MinItem(state.ItemsByLcn); item != nullptr; item = NextItem(item)) {
      if (FirstLcn(item) >= lcn) clusters += item->SizeInClusters;
    }
    return clusters;
  };
  auto insert = [&](size_t i) {
    const uint64_t size = 1 + random() % 40;
    extents[i] = Extent{random() % 5000, size, nullptr};  // repeated keys too
    records[i].Extents = &extents[i];
    records[i].SizeInClusters = size;
    InsertItem(&state, &records[i]);
    inTree[i] = true;
  };
  auto check = [&](const char* after) {
    for (int probe = 0; probe < 6; probe++) {
      const uint64_t lcn = probe == 0 ? 0 : probe == 1 ? 6000 : random() % 5000;
      ASSERT_EQ(ClustersFrom(&state, lcn), walked(lcn)) << after << ", from " << lcn;
    }
    const ItemRecord* some = state.ItemsByLcn;
    ASSERT_EQ(ClustersFrom(&state, some->TreeKey), walked(some->TreeKey)) << after << ", from a key";
    ASSERT_EQ(ClustersFrom(&state, some->TreeKey + 1), walked(some->TreeKey + 1)) << after << ", past a key";
  };
  for (size_t i = 0; i < 600; i++) insert(i);
  check("insertions");
  // Moves: out, a new place and size, back in; the unlink takes the record's place in each of
  // its ways (no higher child, a higher child without a lower one, a successor further down).
  for (int step = 0; step < 3000; step++) {
    const size_t i = random() % Count;
    if (inTree[i]) {
      UnlinkItem(&state, &records[i]);
      inTree[i] = false;
      if (step % 2 == 0) insert(i);
    } else {
      insert(i);
    }
    if (step % 97 == 0) check("a move");
  }
  check("the moves");
  RebuildItemTree(&state);
  check("a rebuild");
  InOrderChecked(state);
}

// Records in up to three pieces move about (out, new pieces, back in) through insertions that bring
// rebuilds; after every move each cluster's holder is the record the test gave it to.
TEST(ItemHoldingLcnTest, FollowsMovesOfRecordsInPieces) {
  std::mt19937_64 random(41);
  constexpr size_t Count = 400;
  constexpr uint64_t Clusters = 20000;
  std::deque<ItemRecord> records(Count);
  std::vector<std::vector<Extent>> extents(Count);
  std::vector<int64_t> owner(Clusters, -1);
  DefragState state{};
  // Gives the record up to three free runs of up to 12 clusters (in any order on the volume).
  auto place = [&](size_t i) {
    extents[i].clear();
    uint64_t vcn = 0;
    const int pieces = 1 + static_cast<int>(random() % 3);
    for (int piece = 0; piece < pieces; piece++) {
      const uint64_t length = 1 + random() % 12;
      for (int attempt = 0; attempt < 50; attempt++) {
        const uint64_t lcn = random() % (Clusters - length);
        if (std::all_of(owner.begin() + lcn, owner.begin() + lcn + length, [](int64_t o) { return o < 0; })) {
          std::fill(owner.begin() + lcn, owner.begin() + lcn + length, static_cast<int64_t>(i));
          vcn += length;
          extents[i].push_back(Extent{lcn, vcn, nullptr});
          break;
        }
      }
    }
    for (size_t e = 0; e + 1 < extents[i].size(); e++) extents[i][e].Next = &extents[i][e + 1];
    records[i].Extents = extents[i].empty() ? nullptr : &extents[i][0];
    records[i].SizeInClusters = vcn;
    records[i].SizeInBytes = i;
    InsertItem(&state, &records[i]);
  };
  auto check = [&](int move) {
    for (int probe = 0; probe < 200; probe++) {
      const uint64_t lcn = random() % Clusters;
      const ItemRecord* expected = owner[lcn] < 0 ? nullptr : &records[static_cast<size_t>(owner[lcn])];
      ASSERT_EQ(ItemHoldingLcn(&state, lcn), expected) << "cluster " << lcn << " after move " << move;
    }
  };
  for (size_t i = 0; i < Count; i++) place(i);
  check(0);
  for (int move = 1; move <= 2500; move++) {
    const size_t i = random() % Count;
    UnlinkItem(&state, &records[i]);
    for (const Extent& extent : extents[i]) {
      const uint64_t length = extent.NextVcn - (&extent == &extents[i][0] ? 0 : (&extent - 1)->NextVcn);
      std::fill(owner.begin() + extent.Lcn, owner.begin() + extent.Lcn + length, -1);
    }
    place(i);
    if (move % 50 == 0) check(move);
  }
  InOrderChecked(state);
}

TEST_F(TreeTest, ItemHoldingLcnGivesTheFirstInKeyOrderWhereRunsOverlap) {
  // Two records claim clusters 300-309 (a damaged volume); the one with the lower key comes first.
  ItemRecord* lower = Make(1, {{100, 5}, {300, 15}});
  ItemRecord* higher = Make(2, {{200, 5}, {305, 10}});
  ItemRecord* apart = Make(3, {{400, 2}, {600, 4}});
  for (ItemRecord* item : {higher, apart, lower}) InsertItem(&state_, item);
  EXPECT_EQ(ItemHoldingLcn(&state_, 307), lower);
  EXPECT_EQ(ItemHoldingLcn(&state_, 601), apart);
  UnlinkItem(&state_, lower);
  EXPECT_EQ(ItemHoldingLcn(&state_, 307), higher);
  EXPECT_EQ(ItemHoldingLcn(&state_, 302), nullptr);
  EXPECT_EQ(ItemHoldingLcn(&state_, 601), apart);
}

TEST(RangeIsSplitTest, FragmentBoundariesInsideTheRange) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t offset, count;
    bool split;
  };
  const Case cases[] = {
      {"whole of two pieces", {{100, 10}, {500, 20}}, 0, 20, true},
      {"first five", {{100, 10}, {500, 20}}, 0, 5, false},
      {"second five", {{100, 10}, {500, 20}}, 5, 5, false},
      {"across the cut", {{100, 10}, {500, 20}}, 8, 4, true},
      {"second piece exactly", {{100, 10}, {500, 20}}, 10, 10, false},
      {"past the last cluster", {{100, 10}, {500, 20}}, 12, 10, true},
      {"hole between adjacent pieces", {{100, 4}, {VirtualLcn, 16}, {104, 20}}, 0, 8, false},
      {"adjacent pieces", {{100, 4}, {104, 9}, {109, 10}}, 0, 10, false},
      {"three pieces, middle one", {{100, 4}, {300, 9}, {700, 10}}, 4, 5, false},
      {"three pieces, last two", {{100, 4}, {300, 9}, {700, 10}}, 4, 6, true},
      {"three pieces, third only", {{100, 4}, {300, 9}, {700, 10}}, 9, 1, false},
      {"one piece", {{100, 50}}, 0, 50, false},
      {"one piece, range past its end", {{100, 50}}, 40, 20, true},
      {"only virtual", {{VirtualLcn, 50}}, 0, 1, false},
      {"piece back to back in reverse", {{200, 5}, {195, 10}}, 0, 10, true},
  };
  for (const Case& c : cases) {
    std::vector<Extent> extents;
    extents.reserve(c.runs.size());
    for (const auto& [lcn, nextVcn] : c.runs) extents.push_back(Extent{lcn, nextVcn, nullptr});
    for (size_t i = 1; i < extents.size(); i++) extents[i - 1].Next = &extents[i];
    ItemRecord item{};
    item.Extents = extents.empty() ? nullptr : &extents[0];
    EXPECT_EQ(RangeIsSplit(&item, c.offset, c.count), c.split) << c.name;
  }
}

TEST(FreeItemTreeTest, FreesADeepChainAndEveryPart) {
  // A chain of 200,000 records with paths and extents: freed without recursion. Run under the
  // sanitizers, a leak or double free shows here.
  // The chain zigzags, so both child links are followed.
  ItemRecord* top = nullptr;
  ItemRecord* bottom = nullptr;
  for (uint64_t i = 0; i < 200000; i++) {
    ItemRecord* item = new ItemRecord{};
    item->Path = new wchar_t[3]{L'a', L'b', 0};
    item->Extents = new Extent{i, 1, new Extent{VirtualLcn, 2, nullptr}};
    if (bottom == nullptr) {
      top = item;
    } else {
      (i % 2 ? bottom->LowerChild : bottom->HigherChild) = item;
      item->ParentNode = bottom;
    }
    bottom = item;
  }
  EXPECT_EQ(Height(top), 200000);
  FreeItemTree(top);
  FreeItemTree(nullptr);
  FreeItem(nullptr);
}

}  // namespace
