// SPDX-License-Identifier: GPL-2.0-or-later
// Moving clusters of an exFAT volume so that a file survives the process dying at any instant:
// copy, mark the copy in the allocation bitmap (and chain it in the FAT), switch the item over to
// it, then free the old clusters, with a flush after each step. An entry set whose File and Stream
// Extension entries lie in two sectors is never rewritten in place: a crash between its two
// sectors would leave a set that exFAT's checker deletes (docs/crash-safety.md).
#include <algorithm>
#include <cstring>

#include "platform/posix/little_endian.h"
#include "platform/posix/volumes/exfat/exfat_volume.h"

namespace posix::exfat {

struct MoveSession {
  bool Started = false;   // the dirty flag has been dealt with since the open or the last clean end
  bool DirtySet = false;  // ... and was set here, so a clean end clears it again
  std::vector<uint8_t> Buffer;
};

namespace {

constexpr size_t kCopyChunk = size_t(4) << 20;
constexpr size_t kVolumeFlags = 106, kPercentInUse = 112;
constexpr uint16_t kVolumeDirty = 2;
constexpr uint8_t kNoFatChain = 2;
constexpr uint32_t kEndOfChain = 0xFFFFFFFFu;

// The run that holds an item's cluster vcn, and in *base the vcn where that run starts; null past the end.
const ClusterRun* RunHolding(const std::vector<ClusterRun>& runs, uint64_t vcn, uint64_t* base) {
  *base = 0;
  for (const ClusterRun& run : runs) {
    if (vcn < *base + run.Count) return &run;
    *base += run.Count;
  }
  return nullptr;
}

}  // namespace

// One FSCTL_MOVE_FILE request, carried out in the order that keeps every file whole.
class MoveRequest {
 public:
  MoveRequest(ExfatVolume& volume, NodeId id, uint64_t vcn, uint64_t lcn, uint32_t count)
      : v_(volume), g_(volume.geometry_), id_(id), vcn_(vcn), lcn_(lcn), count_(count) {}

  DWORD Run();
  static DWORD StartSession(ExfatVolume& v);
  // Write the sectors that hold the bitmap bits of [first, first + count), or the FAT entries of
  // [first, last], from the picture kept in memory.
  static DWORD WriteBitmapBits(ExfatVolume& v, const Geometry& g, const Node& bitmap, const std::vector<uint8_t>& bytes,
                               uint32_t first, uint32_t count);
  static DWORD WriteFatEntries(ExfatVolume& v, const Geometry& g, const std::vector<uint8_t>& fat, uint32_t first,
                               uint32_t last);

 private:
  Node& node() { return v_.nodes_[id_]; }
  DWORD Check();
  DWORD Copy();
  DWORD Allocate();
  DWORD Switch();
  DWORD SwitchEntrySet();
  DWORD Release();
  void Commit();
  DWORD Sync() { return v_.device_->Flush(); }
  DWORD Fail(DWORD error) {
    // After a failed write or flush the volume's state is uncertain: nothing more is written.
    v_.device_->MakeReadOnly();
    return error;
  }

  ExfatVolume& v_;
  const Geometry& g_;
  NodeId id_;
  uint64_t vcn_;
  uint64_t lcn_;
  uint32_t count_;
  uint32_t target_ = 0;            // first cluster of the new run
  std::vector<ClusterRun> old_;    // the clusters moved away from, in file order
  std::vector<ClusterRun> after_;  // the item's runs once moved
  bool noFatChainAfter_ = false;   // the item is contiguous once moved
  bool setChanges_ = false;        // its first cluster or its NoFatChain flag changes
};

// Writes the sectors of the allocation bitmap that hold the bits of [first, first + count).
DWORD MoveRequest::WriteBitmapBits(ExfatVolume& v, const Geometry& g, const Node& bitmap,
                                   const std::vector<uint8_t>& bytes, uint32_t first, uint32_t count) {
  const uint64_t sector = g.BytesPerSector;
  const uint64_t begin = uint64_t(first - 2) / 8 / sector * sector;
  const uint64_t end = std::min<uint64_t>((uint64_t(first - 2 + count - 1) / 8 / sector + 1) * sector, bytes.size());
  for (uint64_t at = begin; at < end;) {
    // The bitmap is a file in the heap: the run of clusters that holds byte `at`.
    uint64_t base = 0;
    const ClusterRun* run = RunHolding(bitmap.Runs, at / g.BytesPerCluster, &base);
    if (!run) return ERROR_FILE_CORRUPT;
    const uint64_t runBytesLeft = (base + run->Count) * g.BytesPerCluster - at;
    const uint64_t length = std::min<uint64_t>(runBytesLeft, end - at);
    std::vector<uint8_t> buffer(static_cast<size_t>(length), 0);
    const uint64_t have = std::min<uint64_t>(length, bytes.size() > at ? bytes.size() - at : 0);
    std::memcpy(buffer.data(), bytes.data() + at, static_cast<size_t>(have));
    const uint64_t device = g.ClusterOffset(run->FirstCluster) + (at - base * g.BytesPerCluster);
    // The bitmap's last sector may hold bytes past the last cluster's bit: keep them as on disk.
    if (have < length) {
      std::vector<uint8_t> onDisk(static_cast<size_t>(length));
      if (const DWORD error = v.device_->Read(device, onDisk.data(), onDisk.size())) return error;
      std::memcpy(buffer.data() + have, onDisk.data() + have, static_cast<size_t>(length - have));
    }
    if (const DWORD error = v.device_->Write(device, buffer.data(), buffer.size())) return error;
    at += length;
  }
  return 0;
}

// Writes the FAT sectors that hold the entries of [first, last].
DWORD MoveRequest::WriteFatEntries(ExfatVolume& v, const Geometry& g, const std::vector<uint8_t>& fat, uint32_t first,
                                   uint32_t last) {
  const uint64_t sector = g.BytesPerSector;
  const uint64_t begin = uint64_t(first) * 4 / sector * sector;
  const uint64_t end = std::min<uint64_t>((uint64_t(last) * 4 + 3) / sector * sector + sector, g.FatBytes);
  if (end <= fat.size())
    return v.device_->Write(g.FatOffset + begin, fat.data() + begin, static_cast<size_t>(end - begin));
  // The last sector reaches past the entries kept in memory: keep the rest as on disk.
  std::vector<uint8_t> buffer(static_cast<size_t>(end - begin));
  if (const DWORD error = v.device_->Read(g.FatOffset + begin, buffer.data(), buffer.size())) return error;
  std::memcpy(buffer.data(), fat.data() + begin, static_cast<size_t>(fat.size() - begin));
  return v.device_->Write(g.FatOffset + begin, buffer.data(), buffer.size());
}

DWORD MoveRequest::Check() {
  if (v_.IsReadOnly()) return ErrorOf(ExfatMessage::ReadOnlyVolume);
  if (id_ >= v_.nodes_.size()) return ErrorOf(ExfatMessage::NoSuchNode);
  const Node& n = node();
  if (n.Kind == NodeKind::Root) return ErrorOf(ExfatMessage::MoveRoot);
  if (n.Kind == NodeKind::Bitmap || n.Kind == NodeKind::Upcase) return ErrorOf(ExfatMessage::MoveMetafile);
  if (count_ == 0) return ErrorOf(ExfatMessage::MoveNothing);
  if (vcn_ >= n.ClusterTotal || count_ > n.ClusterTotal - vcn_) return ErrorOf(ExfatMessage::MoveOutsideItem);
  if (lcn_ >= g_.ClusterCount || count_ > g_.ClusterCount - lcn_) return ErrorOf(ExfatMessage::MoveOutsideVolume);
  target_ = static_cast<uint32_t>(lcn_ + 2);
  for (uint32_t c = target_; c < target_ + count_; ++c) {
    const bool readable = g_.ClusterOffset(c) + g_.BytesPerCluster <= v_.device_->Size();
    if (v_.ClusterAllocated(c) || !readable) return ErrorOf(ExfatMessage::MoveTargetInUse);
  }
  old_ = SliceRuns(n.Runs, vcn_, count_);
  after_ = SpliceRuns(n.Runs, vcn_, count_, target_);
  noFatChainAfter_ = after_.size() == 1;
  setChanges_ = vcn_ == 0 || noFatChainAfter_ != n.NoFatChain;
  return 0;
}

DWORD MoveRequest::StartSession(ExfatVolume& v) {
  MoveSession& s = *v.moves_;
  if (s.Started) return 0;
  const Geometry& g = v.geometry_;
  std::vector<uint8_t> boot(g.BytesPerSector);
  if (const DWORD error = v.device_->Read(0, boot.data(), boot.size())) return error;
  const uint16_t flags = ReadLe16(boot.data() + kVolumeFlags);
  // VolumeFlags lie outside the boot checksum, and only the main boot sector carries them.
  if (!(flags & kVolumeDirty)) {
    WriteLe16(boot.data() + kVolumeFlags, flags | kVolumeDirty);
    if (const DWORD error = v.device_->Write(0, boot.data(), boot.size())) return v.device_->MakeReadOnly(), error;
    if (const DWORD error = v.device_->Flush()) return v.device_->MakeReadOnly(), error;
    s.DirtySet = true;
  }
  s.Started = true;
  if (v.leakedClusters_ == 0) return 0;
  // Clusters marked in use that no item holds are what an interrupted move leaves: free them.
  std::vector<uint8_t> held(size_t(g.ClusterCount) + 2, 0);
  for (const Node& n : v.nodes_)
    for (const ClusterRun& run : n.Runs) std::fill_n(held.begin() + run.FirstCluster, run.Count, 1);
  for (const ClusterRun& run : v.heldElsewhere_) std::fill_n(held.begin() + run.FirstCluster, run.Count, 1);
  const std::vector<uint8_t> before = v.bitmap_;
  uint32_t first = 0, last = 0;
  for (uint32_t c = 2; c < g.ClusterCount + 2; ++c) {
    if (held[c] || !v.ClusterAllocated(c)) continue;
    v.MarkClusters(c, 1, false);
    if (first == 0) first = c;
    last = c;
  }
  if (first != 0) {
    // One write per stretch of bitmap sectors that changed.
    const uint64_t sectorBits = uint64_t(g.BytesPerSector) * 8;
    for (uint64_t s0 = (first - 2) / sectorBits; s0 <= (last - 2) / sectorBits; ++s0) {
      const uint64_t from = s0 * g.BytesPerSector, to = std::min<uint64_t>(from + g.BytesPerSector, v.bitmap_.size());
      if (std::equal(before.begin() + from, before.begin() + to, v.bitmap_.begin() + from)) continue;
      const uint32_t c0 = static_cast<uint32_t>(s0 * sectorBits + 2);
      if (const DWORD error = WriteBitmapBits(v, g, v.nodes_[v.bitmapNode_], v.bitmap_, c0, 1))
        return v.device_->MakeReadOnly(), error;
    }
    if (const DWORD error = v.device_->Flush()) return v.device_->MakeReadOnly(), error;
  }
  v.leakedClusters_ = 0;
  return 0;
}

DWORD MoveRequest::Copy() {
  std::vector<uint8_t>& buffer = v_.moves_->Buffer;
  const uint64_t bytes = uint64_t(count_) * g_.BytesPerCluster;
  buffer.resize(static_cast<size_t>(std::min<uint64_t>(bytes, std::max<size_t>(kCopyChunk, g_.BytesPerCluster))));
  const uint64_t perChunk = buffer.size() / g_.BytesPerCluster;
  uint64_t written = 0;
  for (const ClusterRun& run : old_) {
    for (uint64_t done = 0; done < run.Count;) {
      const uint64_t n = std::min<uint64_t>(perChunk, run.Count - done);
      const size_t length = static_cast<size_t>(n * g_.BytesPerCluster);
      if (const DWORD error =
              v_.device_->Read(g_.ClusterOffset(run.FirstCluster + static_cast<uint32_t>(done)), buffer.data(), length))
        return error;  // nothing has been written yet that anything points at
      if (const DWORD error =
              v_.device_->Write(g_.ClusterOffset(target_ + static_cast<uint32_t>(written)), buffer.data(), length))
        return Fail(error);
      done += n;
      written += n;
    }
  }
  if (const DWORD error = Sync()) return Fail(error);
  return 0;
}

DWORD MoveRequest::Allocate() {
  v_.MarkClusters(target_, count_, true);
  if (const DWORD error = WriteBitmapBits(v_, g_, v_.nodes_[v_.bitmapNode_], v_.bitmap_, target_, count_)) {
    // What reached the disk is unknown; the picture keeps the clusters in use, which is safe.
    return Fail(error);
  }
  // A chained result needs its FAT entries before anything points at them. A contiguous item
  // turning chained needs its whole chain: NoFatChain items' entries were never kept.
  if (!noFatChainAfter_) {
    const std::vector<ClusterRun> chain = node().NoFatChain ? after_ : std::vector<ClusterRun>{{target_, count_}};
    uint64_t total = 0;
    for (const ClusterRun& run : after_) total += run.Count;
    const std::vector<ClusterRun> next = SliceRuns(after_, vcn_ + count_, total - vcn_ - count_);
    const uint32_t successor = next.empty() ? kEndOfChain : next.front().FirstCluster;
    for (size_t r = 0; r < chain.size(); ++r) {
      const ClusterRun& run = chain[r];
      for (uint32_t i = 0; i < run.Count; ++i) {
        uint32_t value = run.FirstCluster + i + 1;
        if (i + 1 == run.Count) {
          if (node().NoFatChain)
            value = r + 1 < chain.size() ? chain[r + 1].FirstCluster : kEndOfChain;
          else
            value = successor;
        }
        v_.SetFatEntry(run.FirstCluster + i, value);
      }
      if (const DWORD error = WriteFatEntries(v_, g_, v_.fat_, run.FirstCluster, run.FirstCluster + run.Count - 1))
        return Fail(error);
    }
  }
  if (const DWORD error = Sync()) return Fail(error);
  return 0;
}

DWORD MoveRequest::Switch() {
  if (setChanges_) return SwitchEntrySet();
  // A chained item keeps its entry set: the FAT entry before the range now leads to the new run.
  const std::vector<ClusterRun> before = SliceRuns(node().Runs, vcn_ - 1, 1);
  const uint32_t predecessor = before.front().FirstCluster;
  v_.SetFatEntry(predecessor, target_);
  if (const DWORD error = WriteFatEntries(v_, g_, v_.fat_, predecessor, predecessor)) return Fail(error);
  Commit();
  if (const DWORD error = Sync()) return Fail(error);
  return 0;
}

DWORD MoveRequest::SwitchEntrySet() {
  Node& n = node();
  const uint64_t sector = g_.BytesPerSector;
  const size_t count = n.Entries.size();
  // The set as it is on the disk; it must still be the one that was read.
  std::vector<uint8_t> set(count * 32);
  for (size_t k = 0; k < count; ++k)
    if (const DWORD error = v_.device_->Read(n.Entries[k], set.data() + k * 32, 32)) return Fail(error);
  uint8_t* stream = set.data() + 32;
  if (set[0] != 0x85 || stream[0] != 0xC0 || ReadLe32(stream + 20) != n.FirstCluster ||
      ReadLe64(stream + 24) != n.DataLength || bool(stream[1] & kNoFatChain) != n.NoFatChain ||
      EntrySetChecksum(set.data(), count) != ReadLe16(set.data() + 2))
    return Fail(ErrorOf(ExfatMessage::MoveEntryChanged));
  if (vcn_ == 0) WriteLe32(stream + 20, target_);
  stream[1] = static_cast<uint8_t>(noFatChainAfter_ ? (stream[1] | kNoFatChain) : (stream[1] & ~kNoFatChain));
  WriteLe16(set.data() + 2, EntrySetChecksum(set.data(), count));

  const uint64_t fileSector = n.Entries[0] / sector * sector;
  if (n.Entries[1] / sector * sector == fileSector) {
    // File and Stream Extension share a sector: one sector write switches the set.
    std::vector<uint8_t> bytes(static_cast<size_t>(sector));
    if (const DWORD error = v_.device_->Read(fileSector, bytes.data(), bytes.size())) return Fail(error);
    std::memcpy(bytes.data() + (n.Entries[0] - fileSector), set.data(), 64);
    if (const DWORD error = v_.device_->Write(fileSector, bytes.data(), bytes.size())) return Fail(error);
    Commit();
    if (const DWORD error = Sync()) return Fail(error);
    return 0;
  }

  // The set crosses a sector. Its new copy goes, whole, into free entries of one sector; that
  // write also deletes whatever part of the old set shares the sector. The sectors of the old
  // set are preferred, so that one write switches the item; failing that, any sector of the
  // folder: until the old set is deleted the folder then holds the name twice, which exFAT's
  // checker accepts and our reader resolves to the first.
  const Node& parent = v_.nodes_[n.Parent];
  std::vector<uint8_t> dir;
  std::vector<uint64_t> dirSectors;  // device offset of each sector of the folder
  for (const ClusterRun& run : parent.Runs) {
    const uint64_t length = uint64_t(run.Count) * g_.BytesPerCluster;
    const size_t at = dir.size();
    dir.resize(at + static_cast<size_t>(length));
    if (const DWORD error =
            v_.device_->Read(g_.ClusterOffset(run.FirstCluster), dir.data() + at, static_cast<size_t>(length)))
      return Fail(error);
    for (uint64_t s = 0; s < length; s += sector) dirSectors.push_back(g_.ClusterOffset(run.FirstCluster) + s);
  }
  const size_t perSector = static_cast<size_t>(sector / 32);
  auto deviceOf = [&](size_t slot) { return dirSectors[slot / perSector] + (slot % perSector) * 32; };
  std::vector<bool> own(dir.size() / 32, false);
  for (size_t slot = 0; slot < own.size(); ++slot)
    own[slot] = std::find(n.Entries.begin(), n.Entries.end(), deviceOf(slot)) != n.Entries.end();
  // Slots up to the end of the folder's entries may be used; past it only from the end marker on.
  size_t endSlot = own.size();
  for (size_t slot = 0; slot < own.size(); ++slot)
    if (dir[slot * 32] == 0x00) {
      endSlot = slot;
      break;
    }
  auto usable = [&](size_t slot) { return own[slot] || slot >= endSlot || !(dir[slot * 32] & 0x80); };
  auto findWindow = [&](size_t sectorIndex) -> size_t {
    const size_t begin = sectorIndex * perSector, end = begin + perSector;
    for (size_t first = begin; first + count <= end; ++first) {
      if (first > endSlot) break;  // an end marker before the set would hide it
      bool fits = true;
      for (size_t k = 0; k < count && fits; ++k) fits = usable(first + k);
      if (fits) return first;
    }
    return SIZE_MAX;
  };
  std::vector<size_t> oldSectors;
  for (uint64_t offset : n.Entries) {
    for (size_t s = 0; s < dirSectors.size(); ++s)
      if (dirSectors[s] == offset / sector * sector &&
          std::find(oldSectors.begin(), oldSectors.end(), s) == oldSectors.end())
        oldSectors.push_back(s);
  }
  size_t chosen = SIZE_MAX, window = SIZE_MAX;
  for (size_t s : oldSectors)
    if ((window = findWindow(s)) != SIZE_MAX) {
      chosen = s;
      break;
    }
  for (size_t s = 0; chosen == SIZE_MAX && s < dirSectors.size(); ++s)
    if ((window = findWindow(s)) != SIZE_MAX) chosen = s;
  if (chosen == SIZE_MAX) return ErrorOf(ExfatMessage::MoveNoRoomForSet);  // nothing written yet

  // Write 1: the new set in its window, the old entries of that sector deleted.
  auto writeSector = [&](size_t s, bool placeNew) -> DWORD {
    std::vector<uint8_t> bytes(dir.begin() + static_cast<ptrdiff_t>(s * sector),
                               dir.begin() + static_cast<ptrdiff_t>((s + 1) * sector));
    for (size_t k = 0; k < perSector; ++k)
      if (own[s * perSector + k]) bytes[k * 32] = static_cast<uint8_t>(bytes[k * 32] & 0x7F);
    if (placeNew) std::memcpy(bytes.data() + (window - s * perSector) * 32, set.data(), set.size());
    return v_.device_->Write(dirSectors[s], bytes.data(), bytes.size());
  };
  if (const DWORD error = writeSector(chosen, true)) return Fail(error);
  if (const DWORD error = Sync()) return Fail(error);
  for (size_t k = 0; k < count; ++k) n.Entries[k] = deviceOf(window + k);
  Commit();
  // Then the rest of the old set, its File entry's sector first, each flushed.
  for (size_t s : oldSectors) {
    if (s == chosen) continue;
    if (const DWORD error = writeSector(s, false)) return Fail(error);
    if (const DWORD error = Sync()) return Fail(error);
  }
  return 0;
}

// The item now lives in its new clusters: bring the picture (and the entries it holds) up to date.
void MoveRequest::Commit() {
  Node& n = node();
  n.Runs = after_;
  if (vcn_ == 0) n.FirstCluster = target_;
  if (setChanges_) n.NoFatChain = noFatChainAfter_;
  if (!n.IsDirectory()) return;
  // Entry sets of the children that lived in the moved clusters now live in the copy.
  auto moved = [&](uint64_t offset) {
    uint64_t at = 0;
    for (const ClusterRun& run : old_) {
      const uint64_t first = g_.ClusterOffset(run.FirstCluster);
      const uint64_t last = first + uint64_t(run.Count) * g_.BytesPerCluster;
      if (offset >= first && offset < last)
        return g_.ClusterOffset(target_) + at * g_.BytesPerCluster + (offset - first);
      at += run.Count;
    }
    return offset;
  };
  for (Node& child : v_.nodes_)
    if (child.Parent == id_ && &child != &n)
      for (uint64_t& offset : child.Entries) offset = moved(offset);
}

DWORD MoveRequest::Release() {
  for (const ClusterRun& run : old_) v_.MarkClusters(run.FirstCluster, run.Count, false);
  for (const ClusterRun& run : old_) {
    if (const DWORD error = WriteBitmapBits(v_, g_, v_.nodes_[v_.bitmapNode_], v_.bitmap_, run.FirstCluster, run.Count))
      return Fail(error);
  }
  if (const DWORD error = Sync()) return Fail(error);
  return 0;
}

DWORD MoveRequest::Run() {
  if (const DWORD error = Check()) return error;
  if (!v_.moves_) v_.moves_ = std::make_shared<MoveSession>();
  if (const DWORD error = v_.RecheckBitmap(target_, count_)) return error;
  if (const DWORD error = StartSession(v_)) return error;
  if (const DWORD error = Copy()) return error;
  if (const DWORD error = v_.RecheckUnchanged()) return error;
  if (const DWORD error = Allocate()) return error;
  if (const DWORD error = v_.RecheckUnchanged()) return error;
  if (const DWORD error = Switch()) {
    // Refused before anything pointed at the copy: give its clusters back.
    if (!v_.IsReadOnly()) {
      v_.MarkClusters(target_, count_, false);
      if (const DWORD undo = WriteBitmapBits(v_, g_, v_.nodes_[v_.bitmapNode_], v_.bitmap_, target_, count_))
        return Fail(undo);
      if (const DWORD undo = Sync()) return Fail(undo);
    }
    return error;
  }
  return Release();
}

DWORD ExfatVolume::StopWriting(const std::string& why) {
  device_->MakeReadOnly(why);
  return ERROR_FILE_CORRUPT;
}

DWORD ExfatVolume::RecheckUnchanged() {
  const std::string why = device_->ChangedElsewhere();
  return why.empty() ? 0 : StopWriting(why);
}

DWORD ExfatVolume::RecheckBitmap(uint32_t firstCluster, uint32_t count) {
  if (const DWORD error = RecheckUnchanged()) return error;
  // The bitmap bytes of the target, read again from the clusters that hold the bitmap.
  const Node& bitmap = nodes_[bitmapNode_];
  const uint64_t first = uint64_t(firstCluster - 2) / 8, last = uint64_t(firstCluster - 2 + count - 1) / 8;
  for (uint64_t at = first; at <= last; ++at) {
    uint64_t base = 0;
    const ClusterRun* run = RunHolding(bitmap.Runs, at / geometry_.BytesPerCluster, &base);
    if (!run) return StopWriting(FormatExfatMessage(ExfatMessage::MoveBitmapChanged));
    const uint64_t chunkEnd = std::min<uint64_t>(last + 1, (base + run->Count) * geometry_.BytesPerCluster);
    std::vector<uint8_t> onDisk(static_cast<size_t>(chunkEnd - at));
    const uint64_t device = geometry_.ClusterOffset(run->FirstCluster) + (at - base * geometry_.BytesPerCluster);
    if (const DWORD error = device_->Read(device, onDisk.data(), onDisk.size())) return error;
    if (!std::equal(onDisk.begin(), onDisk.end(), bitmap_.begin() + static_cast<ptrdiff_t>(at)))
      return StopWriting(FormatExfatMessage(ExfatMessage::MoveBitmapChanged));
    at = chunkEnd - 1;
  }
  return 0;
}

DWORD ExfatVolume::Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) {
  return MoveRequest(*this, node, vcn, lcn, count).Run();
}

DWORD ExfatVolume::EndSession() {
  if (!moves_ || !moves_->Started) return 0;
  moves_->Started = false;
  if (!moves_->DirtySet || IsReadOnly()) return 0;
  moves_->DirtySet = false;
  std::vector<uint8_t> boot(geometry_.BytesPerSector);
  if (const DWORD error = device_->Read(0, boot.data(), boot.size())) return error;
  WriteLe16(boot.data() + kVolumeFlags, ReadLe16(boot.data() + kVolumeFlags) & ~kVolumeDirty);
  // PercentInUse is rounded down; moves keep the count, freeing what a crash left changes it.
  const uint64_t used = geometry_.ClusterCount - freeClusters_;
  boot[kPercentInUse] = static_cast<uint8_t>(used * 100 / geometry_.ClusterCount);
  if (const DWORD error = device_->Write(0, boot.data(), boot.size())) {
    device_->MakeReadOnly();
    return error;
  }
  return device_->Flush();
}

ExfatVolume::~ExfatVolume() { EndSession(); }

}  // namespace posix::exfat
