// SPDX-License-Identifier: GPL-2.0-or-later
// The memory volume's storage: a packed allocation bitmap, a node table and the move semantics.
#include "platform/posix/volumes/memory/memory_volume.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/posix/volumes/fat/fat_volume.h"

namespace posix {

namespace {

// Kept apart because a full-word mask cannot be built as (1 << 64) - 1: shifting a 64-bit value by
// 64 is undefined.
constexpr uint64_t AllOnes = ~uint64_t{0};

// Real and virtual runs as (start vcn, length, lcn) for splicing.
struct Segment {
  uint64_t Vcn;
  uint64_t Length;
  int64_t Lcn;
};

// Turns each run's end vcn into an explicit start and length, so that pieces can be cut and
// spliced without looking at the run before. The spare room is for pieces added later.
std::vector<Segment> ToSegments(const std::vector<ExtentRun>& runs) {
  std::vector<Segment> segments;
  segments.reserve(runs.size() + 4);
  uint64_t vcn = 0;
  for (const ExtentRun& run : runs) {
    segments.push_back({vcn, run.NextVcn - vcn, run.Lcn});
    vcn = run.NextVcn;
  }
  return segments;
}

// Joins neighbours that continue each other on the volume (or are both virtual).
std::vector<ExtentRun> ToRuns(const std::vector<Segment>& segments) {
  std::vector<ExtentRun> runs;
  runs.reserve(segments.size());
  int64_t lastLcn = 0;
  uint64_t lastLength = 0;
  for (const Segment& segment : segments) {
    // An empty segment covers no vcn, and keeping it would put two runs with the same NextVcn in
    // the list.
    if (segment.Length == 0) continue;
    if (!runs.empty()) {
      const bool bothVirtual = lastLcn < 0 && segment.Lcn < 0;
      const bool continues =
          lastLcn >= 0 && segment.Lcn >= 0 && static_cast<uint64_t>(lastLcn) + lastLength == uint64_t(segment.Lcn);
      if (bothVirtual || continues) {
        // Extending by length alone works only because the segments follow each other in vcn
        // without gaps. {0, 4, 100} and {4, 2, 104} become one run with NextVcn 6 at lcn 100.
        runs.back().NextVcn += segment.Length;
        lastLength += segment.Length;
        continue;
      }
    }
    runs.push_back({segment.Vcn + segment.Length, segment.Lcn});
    lastLcn = segment.Lcn;
    lastLength = segment.Length;
  }
  return runs;
}

// Sets or clears bits [begin, end); returns how many set bits were gained (negative: lost).
int64_t SetBits(std::vector<uint64_t>* words, uint64_t begin, uint64_t end, bool set) {
  // Counts real changes, not the length of the range: setting a bit that is already set adds
  // nothing. The caller must keep the range inside the words, since nothing is checked here.
  int64_t changed = 0;
  while (begin < end) {
    const uint64_t word = begin / 64;
    const unsigned bit = static_cast<unsigned>(begin % 64);
    // Each pass stays inside one word. For [60, 70) the first pass takes 4 bits from bit 60 of
    // word 0, the second 6 bits from bit 0 of word 1.
    const uint64_t span = std::min<uint64_t>(64 - bit, end - begin);
    const uint64_t mask = (span == 64 ? AllOnes : ((uint64_t{1} << span) - 1)) << bit;
    const uint64_t before = (*words)[word];
    const uint64_t after = set ? (before | mask) : (before & ~mask);
    (*words)[word] = after;
    changed += std::popcount(after) - std::popcount(before);
    begin += span;
  }
  return changed;
}

// Walks the range word by word as SetBits does and stops at the first set bit. An empty range
// gives false.
bool AnyBit(const std::vector<uint64_t>& words, uint64_t begin, uint64_t end) {
  while (begin < end) {
    const unsigned bit = static_cast<unsigned>(begin % 64);
    const uint64_t span = std::min<uint64_t>(64 - bit, end - begin);
    const uint64_t mask = (span == 64 ? AllOnes : ((uint64_t{1} << span) - 1)) << bit;
    if ((words[begin / 64] & mask) != 0) return true;
    begin += span;
  }
  return false;
}

// Cuts a path into its names. A path that is empty or holds only backslashes succeeds with no
// parts, which FindLocked takes as the root and AddItem refuses.
bool SplitPath(const std::wstring& path, std::vector<std::wstring>* parts) {
  parts->clear();
  size_t begin = 0;
  while (begin < path.size() && path[begin] == L'\\') begin++;
  while (begin < path.size()) {
    size_t end = path.find(L'\\', begin);
    if (end == std::wstring::npos) end = path.size();
    if (end == begin) return false;  // two backslashes in a row
    parts->push_back(path.substr(begin, end - begin));
    begin = end + 1;
    if (end + 1 == path.size()) break;  // one trailing backslash is allowed
  }
  return true;
}

// Makes the key for hidden_. Leading backslashes are dropped, so a metafile is found with or
// without them. AddItem and the lookups must build the key the same way.
std::wstring FoldedPath(const std::wstring& path) {
  size_t begin = 0;
  while (begin < path.size() && path[begin] == L'\\') begin++;
  return fat::FoldName(path.substr(begin));
}

bool ValidLongName(const std::wstring& name, bool metafile) {
  if (name.empty() || name.size() > 255 || name == L"." || name == L"..") return false;
  for (wchar_t unit : name) {
    if (unit < 0x20) return false;
    // A colon is accepted in metafile names only; an ordinary item or a short name that holds one
    // is refused.
    if (!metafile && unit == L':') return false;
    if (unit == L'/' || unit == L'*' || unit == L'?' || unit == L'"' || unit == L'<' || unit == L'>' || unit == L'|')
      return false;
  }
  return true;
}

}  // namespace

// Both bitmaps round up to whole words: 100 clusters take two words, whose last 28 bits belong to
// no cluster and must stay clear. Two nodes exist from the start, the root and index 0, which the
// lookups return for "not found" and which therefore never names an item.
MemoryVolume::MemoryVolume(uint64_t clusters, uint32_t bytesPerSector, uint32_t bytesPerCluster)
    : clusters_(clusters),
      bytesPerSector_(bytesPerSector),
      bytesPerCluster_(bytesPerCluster),
      words_((clusters + 63) / 64, 0),
      owned_((clusters + 63) / 64, 0),
      nodes_(2) {
  nodes_[RootNode].Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
}

// ---- Bitmap ----

void MemoryVolume::SetRange(uint64_t begin, uint64_t end, bool used) {
  // used_ moves by the number of bits that really changed, so marking a range twice does not count
  // it twice. The caller holds mutex_ and has checked the range against clusters_.
  const int64_t changed = SetBits(&words_, begin, end, used);
  used_ = static_cast<uint64_t>(static_cast<int64_t>(used_) + changed);
}

// Returns the first free cluster at or after from, or clusters_ if there is none.
uint64_t MemoryVolume::NextFree(uint64_t from) const {
  while (from < clusters_) {
    // Inverting makes free clusters ones, and the shift brings from down to bit 0, so the count of
    // trailing zeros is the distance to go. With clusters 64 to 71 used and from at 70, the count
    // is 2 and the answer 72.
    const uint64_t word = ~words_[from / 64] >> (from % 64);
    // The unused bits of the last word are clear and look free, so the result is capped at
    // clusters_.
    if (word != 0) return std::min(clusters_, from + std::countr_zero(word));
    from = (from / 64 + 1) * 64;
  }
  return clusters_;
}

// The counterpart of NextFree without the inversion. Together they let callers step from one free
// or used run to the next, a word at a time.
uint64_t MemoryVolume::NextUsed(uint64_t from) const {
  while (from < clusters_) {
    const uint64_t word = words_[from / 64] >> (from % 64);
    if (word != 0) return std::min(clusters_, from + std::countr_zero(word));
    from = (from / 64 + 1) * 64;
  }
  return clusters_;
}

// An empty range counts as free. MoveLocked relies on this when the requested part holds virtual
// clusters only.
bool MemoryVolume::RangeFree(uint64_t begin, uint64_t end) const { return begin >= end || NextUsed(begin) >= end; }

// Takes the first place, from the volume's start, where length free clusters fit without touching
// [avoidBegin, avoidEnd). It changes nothing; the caller marks the clusters.
bool MemoryVolume::FindFreeRun(uint64_t length, uint64_t avoidBegin, uint64_t avoidEnd, uint64_t* start) const {
  uint64_t at = NextFree(0);
  while (at < clusters_) {
    const uint64_t end = NextUsed(at);
    // Pieces of the free run [at, end) on either side of the avoided range.
    const uint64_t lowEnd = std::min(end, avoidBegin);
    // With free run [8, 20), avoided range [10, 12) and length 3, the low side offers only 2
    // clusters, so the answer is 12, from the high side.
    if (lowEnd > at && lowEnd - at >= length) {
      *start = at;
      return true;
    }
    const uint64_t highBegin = std::max(at, avoidEnd);
    if (end > highBegin && end - highBegin >= length) {
      *start = highBegin;
      return true;
    }
    at = NextFree(end);
  }
  return false;
}

// Marks clusters used without giving them an owner. AddItem tests owned_ alone, so an item may
// still be placed over clusters marked here.
bool MemoryVolume::MarkUsed(uint64_t begin, uint64_t end) {
  if (begin > end || end > clusters_) return false;
  std::lock_guard lock(mutex_);
  SetRange(begin, end, true);
  return true;
}

bool MemoryVolume::IsUsed(uint64_t lcn) const {
  std::lock_guard lock(mutex_);
  // A cluster past the end reads as not used; the range test has to come first to keep the word
  // index in bounds.
  return lcn < clusters_ && ((words_[lcn / 64] >> (lcn % 64)) & 1) != 0;
}

uint64_t MemoryVolume::UsedIn(uint64_t begin, uint64_t end) const {
  std::lock_guard lock(mutex_);
  end = std::min(end, clusters_);
  uint64_t used = 0;
  // Hops between used runs and cuts the last one at end. With 10 to 19 used, asking for [5, 15)
  // adds 15 - 10 = 5.
  for (uint64_t at = NextUsed(begin); at < end;) {
    const uint64_t stop = std::min(end, NextFree(at));
    used += stop - at;
    at = NextUsed(stop);
  }
  return used;
}

uint64_t MemoryVolume::FreeClusters() {
  std::lock_guard lock(mutex_);
  return clusters_ - used_;
}

// On entry *count is the number of clusters wanted, on success the number delivered, which may be
// smaller. The out buffer needs one byte for every 8 clusters, rounded up.
DWORD MemoryVolume::ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) {
  Pause();
  std::lock_guard lock(mutex_);
  bitmapReads_++;
  // This read is already counted, so with bitmapErrorAfter_ at 2 the first two reads are answered
  // and the third fails. Failed reads count as well.
  if (bitmapError_ != 0 && bitmapReads_ > bitmapErrorAfter_) return bitmapError_;
  // Output begins on a whole byte, so start must be a multiple of 8. A start equal to clusters_ is
  // accepted and delivers 0 clusters.
  if (start % 8 != 0 || start > clusters_) return ERROR_INVALID_PARAMETER;
  uint64_t n = std::min(*count, clusters_ - start);
  if (bitmapChunk_ != 0) n = std::min(n, bitmapChunk_);
  const size_t bytes = static_cast<size_t>((n + 7) / 8);
  const size_t first = static_cast<size_t>(start / 8);
  // On a little-endian machine the words already lie in memory as the byte-wise bitmap the caller
  // expects, lowest cluster in the lowest bit. Other machines must pick each byte out by shifting.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, reinterpret_cast<const uint8_t*>(words_.data()) + first, bytes);
  } else {
    for (size_t i = 0; i < bytes; i++)
      out[i] = static_cast<uint8_t>(words_[(first + i) / 8] >> (8 * ((first + i) % 8)));
  }
  // An answer that stops inside a byte leaves the clusters behind it out.
  if (n % 8 != 0) out[bytes - 1] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
  *count = n;
  return 0;
}

DWORD MemoryVolume::NtfsVolumeData(NTFS_VOLUME_DATA_BUFFER* out) {
  Pause();
  std::lock_guard lock(mutex_);
  // Without NTFS data the volume answers as a file system that does not know the request.
  if (!hasNtfs_) return ERROR_INVALID_FUNCTION;
  *out = ntfs_;
  // The stored buffer is a template: these fields are overwritten from the volume's own state, so
  // the free count follows each move and added item.
  out->VolumeSerialNumber.QuadPart = static_cast<LONGLONG>(serial_);
  out->TotalClusters.QuadPart = static_cast<LONGLONG>(clusters_);
  out->FreeClusters.QuadPart = static_cast<LONGLONG>(clusters_ - used_);
  // Sectors are clusters times sectors per cluster, such as 4096 / 512 = 8. The max keeps a sector
  // size of 0 from dividing by zero.
  out->NumberSectors.QuadPart = static_cast<LONGLONG>(clusters_ * (bytesPerCluster_ / std::max(1u, bytesPerSector_)));
  out->BytesPerSector = bytesPerSector_;
  return 0;
}

// ---- Behaviour and faults ----

void MemoryVolume::SetBitmapError(DWORD code, uint32_t afterReads) {
  std::lock_guard lock(mutex_);
  // A code of 0 switches the fault off. bitmapReads_ is not restarted here, so reads made before
  // this call count towards afterReads.
  bitmapError_ = code;
  bitmapErrorAfter_ = afterReads;
}

void MemoryVolume::SetBitmapChunk(uint64_t clusters) {
  std::lock_guard lock(mutex_);
  // Rounded up to a multiple of 8, so 10 becomes 16. Otherwise a caller continuing where a short
  // answer stopped would pass a start that ReadBitmap refuses. 0 stays 0 and means no limit.
  bitmapChunk_ = (clusters + 7) / 8 * 8;
}

void MemoryVolume::SetExtentBatch(size_t runs) {
  std::lock_guard lock(mutex_);
  // Caps the runs returned by one Extents call, whatever the caller asks for; 0 leaves the
  // caller's own limit.
  extentBatch_ = runs;
}

void MemoryVolume::SetDelay(uint32_t milliseconds) {
  std::lock_guard lock(mutex_);
  delayMs_ = milliseconds;
}

void MemoryVolume::SetVolumeMoveFaults(const MemoryItemFaults& faults) {
  std::lock_guard lock(mutex_);
  volumeFaults_ = faults;
}

bool MemoryVolume::SetItemFaults(const std::wstring& path, const MemoryItemFaults& faults) {
  std::lock_guard lock(mutex_);
  const NodeId node = FindLocked(path);
  if (node == 0) return false;
  // Replaces the whole set of faults, including any use counts left from an earlier one.
  nodes_[node].Faults = faults;
  return true;
}

// Locks mutex_ just to copy the delay, then sleeps without it so that other threads can go on.
// Callers run it before taking the lock themselves.
void MemoryVolume::Pause() const {
  uint32_t delay;
  {
    std::lock_guard lock(mutex_);
    delay = delayMs_;
  }
  if (delay != 0) Sleep(delay);
}

// ---- Namespace ----

uint64_t MemoryVolume::ChildKey(NodeId parent, const std::wstring& name) {
  // FNV-1a over the parent and the folded name; equal keys are told apart by comparing names.
  uint64_t hash = 14695981039346656037ULL ^ parent;
  hash *= 1099511628211ULL;
  for (wchar_t unit : name) {
    // Folding here must match SameName: names that compare equal need equal keys, or ChildLocked
    // would look in the wrong place.
    hash ^= static_cast<uint64_t>(fat::FoldNameUnit(unit)) & 0xFFFF;
    hash *= 1099511628211ULL;
  }
  return hash;
}

namespace {

// Folding goes unit by unit and cannot change the length, so names of different lengths are never
// equal.
bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fat::FoldNameUnit(a[i]) != fat::FoldNameUnit(b[i])) return false;
  return true;
}

}  // namespace

// An item is listed under its long name and, if it has one, its short name, so either finds it.
// Parent and names are compared again because different names can share a key.
NodeId MemoryVolume::ChildLocked(NodeId parent, const std::wstring& name) const {
  auto [begin, end] = names_.equal_range(ChildKey(parent, name));
  for (auto it = begin; it != end; ++it) {
    const Node& node = nodes_[it->second];
    if (node.Parent == parent && (SameName(node.Info.LongName, name) || SameName(node.Info.ShortName, name)))
      return it->second;
  }
  return 0;
}

NodeId MemoryVolume::FindLocked(const std::wstring& path) const {
  // Metafiles are looked up first by their whole path, since they hang outside the directory tree
  // and walking it would not reach them.
  if (!hidden_.empty()) {
    auto hidden = hidden_.find(FoldedPath(path));
    if (hidden != hidden_.end()) return hidden->second;
  }
  std::vector<std::wstring> parts;
  if (!SplitPath(path, &parts)) return 0;
  // A path without parts ends the loop at once and gives the root.
  NodeId node = RootNode;
  for (const std::wstring& part : parts) {
    node = ChildLocked(node, part);
    if (node == 0) return 0;
  }
  return node;
}

NodeId MemoryVolume::Find(const std::wstring& path) const {
  std::lock_guard lock(mutex_);
  return FindLocked(path);
}

// Checks the item completely, then creates missing parents, then fills in the node and claims its
// clusters. On failure *error holds the reason and *added is untouched.
bool MemoryVolume::AddItem(const MemoryItem& item, std::string* error, NodeId* added) {
  std::lock_guard lock(mutex_);
  std::vector<std::wstring> parts;
  std::wstring path = item.Path;
  std::replace(path.begin(), path.end(), L'/', L'\\');
  if (!SplitPath(path, &parts) || parts.empty()) {
    *error = "an item needs a path below the root";
    return false;
  }
  for (const std::wstring& part : parts) {
    if (!ValidLongName(part, item.Metafile)) {
      *error = "a name in the path is empty, too long or holds a character Windows forbids";
      return false;
    }
  }
  // 12 units are the longest 8.3 name: 8, a dot and 3.
  if (!item.Info.ShortName.empty() && (item.Info.ShortName.size() > 12 || !ValidLongName(item.Info.ShortName, false))) {
    *error = "the short name is not an 8.3 name";
    return false;
  }

  // Extents: inside the volume, increasing, free of other items' clusters.
  uint64_t vcn = 0;
  uint64_t realClusters = 0;
  std::vector<std::pair<uint64_t, uint64_t>> own;  // the item's real runs, to find overlaps among them
  for (const ExtentRun& run : item.Runs) {
    if (run.NextVcn <= vcn) {
      *error = "an extent has no clusters";
      return false;
    }
    const uint64_t length = run.NextVcn - vcn;
    if (run.Lcn >= 0) {
      const uint64_t lcn = static_cast<uint64_t>(run.Lcn);
      // Comparing with clusters_ - lcn avoids the sum lcn + length, which could overflow.
      if (lcn >= clusters_ || length > clusters_ - lcn) {
        *error = "an extent leaves the volume";
        return false;
      }
      if (AnyBit(owned_, lcn, lcn + length)) {
        *error = "extent " + std::to_string(lcn) + "+" + std::to_string(length) + " overlaps another item's clusters";
        return false;
      }
      realClusters += length;
      // The item's own clusters enter owned_ only at the end, so AnyBit cannot see two of its runs
      // colliding. They are collected for the check below.
      own.push_back({lcn, length});
    }
    vcn = run.NextVcn;
  }
  std::sort(own.begin(), own.end());
  // Once sorted, comparing neighbours is enough. Runs (10, 5) and (12, 2) collide because 10 + 5
  // is greater than 12.
  for (size_t i = 1; i < own.size(); i++) {
    if (own[i - 1].first + own[i - 1].second > own[i].first) {
      *error = "two extents of the item share cluster " + std::to_string(own[i].first);
      return false;
    }
  }

  // Every check comes before the first change, so a refused item leaves the volume as it was.
  NodeId parent = RootNode;
  size_t existing = 0;  // leading parent directories that exist already
  const std::wstring& name = parts.back();
  NodeId node = 0;
  if (item.Metafile) {
    if (hidden_.count(FoldedPath(path)) != 0) {
      *error = "the metafile is given twice";
      return false;
    }
  } else {
    // Follows the parents that already exist and stops at the first missing one; the rest are
    // created below, after the checks.
    for (; existing + 1 < parts.size(); existing++) {
      const NodeId child = ChildLocked(parent, parts[existing]);
      if (child == 0) break;
      if ((nodes_[child].Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = "a parent in the path is a file";
        return false;
      }
      parent = child;
    }
    // Name clashes are possible only if every parent exists, as a directory about to be created is
    // empty.
    if (existing + 1 == parts.size()) {
      node = ChildLocked(parent, name);
      // A directory made on the way to an earlier item may be described later by its own item.
      // Adding a\b creates a implicitly; a later directory item for a takes over that node with
      // its id and children.
      if (node != 0 && !(nodes_[node].Implicit && item.Directory)) {
        *error = "the name is already taken in its directory";
        return false;
      }
      if (!item.Info.ShortName.empty()) {
        const NodeId other = ChildLocked(parent, item.Info.ShortName);
        if (other != 0 && other != node) {
          *error = "the short name is already taken in its directory";
          return false;
        }
      }
    }
    for (size_t i = existing; i + 1 < parts.size(); i++) {
      Node directory;
      directory.Info.LongName = parts[i];
      directory.Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
      directory.Info.CreationTime = directory.Info.LastAccessTime = directory.Info.LastWriteTime =
          item.Info.LastWriteTime;
      directory.Parent = parent;
      directory.Implicit = true;
      // A node's id is its index in nodes_, so nodes must not be removed or reordered. Growing the
      // vector can move them, which is why ids, not references, are kept across these steps.
      const NodeId child = nodes_.size();
      nodes_.push_back(std::move(directory));
      nodes_[parent].Children.push_back(child);
      names_.emplace(ChildKey(parent, parts[i]), child);
      parent = child;
    }
  }
  if (node == 0) {
    node = nodes_.size();
    nodes_.emplace_back();
    // A metafile gets parent 0 and no entry in names_ or Children, so directory listings and
    // Lookup do not show it.
    nodes_[node].Parent = item.Metafile ? 0 : parent;
    if (item.Metafile) {
      hidden_[FoldedPath(path)] = node;
    } else {
      nodes_[parent].Children.push_back(node);
      names_.emplace(ChildKey(parent, name), node);
    }
  }
  // Taken after the last insertion into nodes_, which could have left the reference dangling.
  Node& target = nodes_[node];
  target.Implicit = false;
  target.Info = item.Info;
  target.Info.LongName = name;
  if (item.Directory) target.Info.Attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (target.Info.Attributes == 0) target.Info.Attributes = FILE_ATTRIBUTE_NORMAL;
  // Without a given size a file fills its real clusters completely: 3 clusters of 4096 bytes give
  // 12288. Virtual clusters do not add to it.
  if (!item.SizeGiven) target.Info.Size = item.Directory ? 0 : realClusters * bytesPerCluster_;
  if (!item.Metafile && !item.Info.ShortName.empty()) names_.emplace(ChildKey(parent, item.Info.ShortName), node);
  target.Runs = item.Runs;
  target.Faults = item.Faults;
  vcn = 0;
  for (const ExtentRun& run : item.Runs) {
    if (run.Lcn >= 0) {
      const uint64_t lcn = static_cast<uint64_t>(run.Lcn);
      // owned_ records that an item holds the clusters, words_ that they are in use. Both must be
      // set, or a later item or move could take them.
      SetBits(&owned_, lcn, lcn + (run.NextVcn - vcn), true);
      SetRange(lcn, lcn + (run.NextVcn - vcn), true);
    }
    vcn = run.NextVcn;
  }
  if (added) *added = node;
  return true;
}

DWORD MemoryVolume::Lookup(NodeId directory, const std::wstring& name, NodeId* out) {
  std::lock_guard lock(mutex_);
  if (!Valid(directory) || (nodes_[directory].Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return ERROR_PATH_NOT_FOUND;
  const NodeId node = ChildLocked(directory, name);
  if (node == 0) return ERROR_FILE_NOT_FOUND;
  *out = node;
  return 0;
}

DWORD MemoryVolume::List(NodeId directory, std::vector<DirEntry>* out) {
  Pause();
  std::lock_guard lock(mutex_);
  out->clear();
  // Index 0 and files end here, and out has already been emptied.
  if (!Valid(directory) || (nodes_[directory].Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
  out->reserve(nodes_[directory].Children.size());
  for (NodeId child : nodes_[directory].Children) out->push_back({child, nodes_[child].Info});
  return 0;
}

DWORD MemoryVolume::Info(NodeId node, NodeInfo* out) {
  std::lock_guard lock(mutex_);
  if (!Valid(node)) return ERROR_FILE_NOT_FOUND;
  *out = nodes_[node].Info;
  return 0;
}

DWORD MemoryVolume::CheckOpen(NodeId node, DWORD access, DWORD flags) {
  (void)access, (void)flags;
  std::lock_guard lock(mutex_);
  if (!Valid(node)) return ERROR_FILE_NOT_FOUND;
  // The answer depends on the injected fault alone; the requested access and flags play no part.
  return nodes_[node].Faults.OpenError;
}

DWORD MemoryVolume::LookupHidden(const std::wstring& path, NodeId* out) {
  std::lock_guard lock(mutex_);
  auto found = hidden_.find(FoldedPath(path));
  if (found == hidden_.end()) return ERROR_FILE_NOT_FOUND;
  *out = found->second;
  return 0;
}

// ---- Extents ----

DWORD MemoryVolume::Extents(NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out,
                            uint64_t* firstVcn, bool* more) {
  Pause();
  std::lock_guard lock(mutex_);
  out->clear();
  *more = false;
  // Counted before any check, so refused calls appear in ExtentReads too.
  extentReads_++;
  if (!Valid(node)) return ERROR_INVALID_HANDLE;
  const Node& item = nodes_[node];
  if (item.Faults.ExtentsError != 0) return item.Faults.ExtentsError;
  const std::vector<ExtentRun>& runs = item.Runs;
  // Finds the run that contains startVcn, the first whose end lies beyond it. With runs ending at
  // 4 and 10, a start of 6 gives the second run whole, and *firstVcn is 4 rather than 6.
  auto first = std::upper_bound(runs.begin(), runs.end(), startVcn,
                                [](uint64_t vcn, const ExtentRun& run) { return vcn < run.NextVcn; });
  // Reached when startVcn is at or past the last run's end, and for an item without runs.
  if (first == runs.end()) return ERROR_HANDLE_EOF;
  if (extentBatch_ != 0) maxRuns = std::min(maxRuns, extentBatch_);
  if (maxRuns == 0) return ERROR_MORE_DATA;
  *firstVcn = first == runs.begin() ? 0 : (first - 1)->NextVcn;
  const size_t available = static_cast<size_t>(runs.end() - first);
  const size_t taken = std::min(available, maxRuns);
  out->assign(first, first + static_cast<std::ptrdiff_t>(taken));
  *more = taken < available;
  return 0;
}

std::vector<ExtentRun> MemoryVolume::RunsOf(NodeId node) const {
  std::lock_guard lock(mutex_);
  return Valid(node) ? nodes_[node].Runs : std::vector<ExtentRun>();
}

// Writes the runs as lcn+length, or virtual:length, joined by commas, such as "100+4,virtual:2".
// An unknown path gives "?", an item without runs an empty text.
std::string MemoryVolume::RunsText(const std::wstring& path) const {
  std::lock_guard lock(mutex_);
  const NodeId node = FindLocked(path);
  if (node == 0) return "?";
  std::string text;
  uint64_t vcn = 0;
  for (const ExtentRun& run : nodes_[node].Runs) {
    if (!text.empty()) text += ',';
    if (run.Lcn < 0) {
      text += "virtual:" + std::to_string(run.NextVcn - vcn);
    } else {
      text += std::to_string(run.Lcn) + "+" + std::to_string(run.NextVcn - vcn);
    }
    vcn = run.NextVcn;
  }
  return text;
}

std::vector<MemoryMoveRecord> MemoryVolume::Moves() const {
  std::lock_guard lock(mutex_);
  return moves_;
}

uint32_t MemoryVolume::BitmapReads() const {
  std::lock_guard lock(mutex_);
  return bitmapReads_;
}

uint32_t MemoryVolume::ExtentReads() const {
  std::lock_guard lock(mutex_);
  return extentReads_;
}

// ---- Moves ----

DWORD MemoryVolume::Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) {
  Pause();
  std::lock_guard lock(mutex_);
  DWORD result = ERROR_INVALID_HANDLE;
  if (Valid(node) && node != RootNode) result = MoveLocked(nodes_[node], vcn, lcn, count);
  // Refused moves are recorded as well, with their result, in the order in which they got the
  // lock.
  moves_.push_back({node, vcn, lcn, count, result});
  return result;
}

DWORD MemoryVolume::MoveLocked(Node& node, uint64_t vcn, uint64_t lcn, uint32_t count) {
  // Tested before the faults, so a read-only volume does not use up a counted one.
  if (readOnly_) return ERROR_WRITE_PROTECT;
  // Injected refusals come first: the file system answers before it looks at the request.
  for (CountedFault* fault : {&node.Faults.MoveError, &volumeFaults_.MoveError}) {
    // The item's own fault goes before the volume's, and one request uses up one of them at most.
    if (fault->Active()) {
      fault->Use();
      return fault->Code;
    }
  }
  const uint64_t endVcn = node.Runs.empty() ? 0 : node.Runs.back().NextVcn;
  if (count == 0 || vcn >= endVcn || count > endVcn - vcn) return ERROR_INVALID_PARAMETER;
  // The whole count must fit behind lcn, virtual clusters included, although these take no room
  // there.
  if (lcn >= clusters_ || count > clusters_ - lcn) return ERROR_INVALID_PARAMETER;

  // The real pieces of [vcn, vcn + count), in vcn order. They are packed at the target one after
  // the other; virtual clusters stay virtual and take no room.
  std::vector<Segment> segments = ToSegments(node.Runs);
  std::vector<Segment> pieces;
  uint64_t realCount = 0;
  for (const Segment& segment : segments) {
    const uint64_t begin = std::max(segment.Vcn, vcn);
    const uint64_t end = std::min(segment.Vcn + segment.Length, vcn + count);
    if (begin >= end || segment.Lcn < 0) continue;
    // The piece starts as far into the segment's clusters as into its vcns. A segment at vcn 10,
    // lcn 200, entered at vcn 13, starts at lcn 203.
    pieces.push_back({begin, end - begin, segment.Lcn + static_cast<int64_t>(begin - segment.Vcn)});
    realCount += end - begin;
  }
  // The item's old clusters are still marked used, so a target overlapping the part being moved is
  // refused: clusters 100 to 103 cannot move to 102.
  if (!RangeFree(lcn, lcn + realCount)) return ERROR_ACCESS_DENIED;
  if (pieces.empty()) return 0;  // only virtual clusters: nothing to move

  // Where the clusters land: normally all at lcn; a fault sends them, or their second half, elsewhere.
  uint64_t base = lcn;
  uint64_t firstPart = realCount;  // real clusters that go to base; the rest go to secondBase
  uint64_t secondBase = 0;
  CountedFault* split = node.Faults.Split.Active() ? &node.Faults.Split : &volumeFaults_.Split;
  CountedFault* elsewhere = node.Faults.Elsewhere.Active() ? &node.Faults.Elsewhere : &volumeFaults_.Elsewhere;
  if (split->Active() && realCount >= 2) {
    // An odd cluster goes to the first half: 5 splits into 3 and 2. If no place is found for the
    // second half, everything goes to lcn and the fault is not used up.
    const uint64_t half = (realCount + 1) / 2;
    // The second half must not continue the first, or the range would still be in one piece.
    if (FindFreeRun(realCount - half, lcn, lcn + half + 1, &secondBase)) {
      firstPart = half;
      split->Use();
    }
  } else if (elsewhere->Active()) {
    uint64_t other = 0;
    // Leaving out cluster lcn guarantees a start other than the requested one. If nothing fits,
    // the move goes where it was asked to.
    if (FindFreeRun(realCount, lcn, lcn + 1, &other)) {
      base = other;
      elsewhere->Use();
    }
  }

  // The new places, piece by piece, cut where the second half begins.
  std::vector<Segment> placed;
  placed.reserve(pieces.size() + 1);
  uint64_t done = 0;
  for (const Segment& piece : pieces) {
    for (uint64_t at = 0; at < piece.Length;) {
      // A piece is cut where firstPart runs out. Pieces of 3 and 4 with firstPart 4, base 50 and
      // secondBase 90 land as 3 at 50, 1 at 53 and 3 at 90.
      const uint64_t length = done < firstPart ? std::min(piece.Length - at, firstPart - done) : piece.Length - at;
      const uint64_t target = done < firstPart ? base + done : secondBase + (done - firstPart);
      placed.push_back({piece.Vcn + at, length, static_cast<int64_t>(target)});
      at += length;
      done += length;
    }
  }

  // Bitmap and owner marks: the old clusters free, the new ones used.
  for (const Segment& piece : pieces) {
    // Old and new places cannot overlap, because the new ones were found free while the old were
    // still marked. As many clusters are freed as are taken, so used_ ends unchanged.
    const uint64_t from = static_cast<uint64_t>(piece.Lcn);
    SetRange(from, from + piece.Length, false);
    SetBits(&owned_, from, from + piece.Length, false);
  }
  for (const Segment& piece : placed) {
    const uint64_t to = static_cast<uint64_t>(piece.Lcn);
    SetRange(to, to + piece.Length, true);
    SetBits(&owned_, to, to + piece.Length, true);
  }

  // The runs: the moved parts of each run replaced by their new places.
  std::vector<Segment> result;
  result.reserve(segments.size() + placed.size() + 2);
  size_t next = 0;
  // Moving vcn 4 to 6 of a run of 10 at lcn 100 to lcn 50 gives three segments: 4 at 100, 3 at 50
  // and 3 at 107. Virtual and untouched segments pass through as they are.
  for (const Segment& segment : segments) {
    const uint64_t segmentEnd = segment.Vcn + segment.Length;
    const uint64_t begin = std::max(segment.Vcn, vcn);
    const uint64_t end = std::min(segmentEnd, vcn + count);
    if (segment.Lcn < 0 || begin >= end) {
      result.push_back(segment);
      continue;
    }
    if (segment.Vcn < begin) result.push_back({segment.Vcn, begin - segment.Vcn, segment.Lcn});
    while (next < placed.size() && placed[next].Vcn < end) result.push_back(placed[next++]);
    if (end < segmentEnd)
      result.push_back({end, segmentEnd - end, segment.Lcn + static_cast<int64_t>(end - segment.Vcn)});
  }
  // Joining matters here: a part moved directly behind its predecessor becomes one run with it, so
  // the item really shows fewer extents.
  node.Runs = ToRuns(result);
  return 0;
}

}  // namespace posix
