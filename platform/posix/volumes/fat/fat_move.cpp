// SPDX-License-Identifier: GPL-2.0-or-later
// Moving clusters of a FAT volume so that a file survives the process dying at any instant: copy and
// allocate the copy, flush; point the chain at it, flush; then free the old clusters, which reaches
// the disk with the next flush. A crash can leave only lost clusters, FAT copies that lag the first,
// the dirty flag or a stale ".." (docs/crash-safety.md).
#include <algorithm>
#include <cstring>

#include "platform/posix/little_endian.h"
#include "platform/posix/volumes/fat/fat_volume.h"

namespace posix::fat {

struct MoveSession {
  bool Started = false;   // the dirty flag has been dealt with since the open or the last clean end
  bool DirtySet = false;  // ... and was set here, so a clean end clears it again
  bool HintRead = false;
  uint32_t Hint = 0xFFFFFFFF;  // FSInfo's next-free hint, as on the volume
  std::vector<uint8_t> Buffer;
};

namespace {

constexpr size_t kCopyChunk = size_t(4) << 20;
constexpr uint32_t kFsInfoFreeOffset = 488;
constexpr uint32_t kFsInfoHintOffset = 492;

// The boot sector's state byte (bit 0: the volume is dirty), present only with an extended BPB.
size_t StateByteOffset(FatType type) { return type == FatType::Fat32 ? 0x41 : 0x25; }
size_t ExtendedSignatureOffset(FatType type) { return type == FatType::Fat32 ? 0x42 : 0x26; }

bool IsDotEntry(const uint8_t* e, int dots) {
  for (int i = 0; i < 11; ++i)
    if (e[i] != (i < dots ? '.' : ' ')) return false;
  return (e[11] & 0x10) != 0;
}

uint32_t EntryCluster(const uint8_t* e, FatType type) {
  return ReadLe16(e + 26) | (type == FatType::Fat32 ? uint32_t(ReadLe16(e + 20)) << 16 : 0);
}

void SetEntryCluster(uint8_t* e, uint32_t cluster, FatType type) {
  WriteLe16(e + 26, cluster & 0xFFFF);
  if (type == FatType::Fat32) WriteLe16(e + 20, cluster >> 16);
}

uint32_t ClusterAt(const std::vector<ClusterRun>& runs, uint64_t vcn) {
  for (const ClusterRun& run : runs) {
    if (vcn < run.Count) return run.FirstCluster + static_cast<uint32_t>(vcn);
    vcn -= run.Count;
  }
  return 0;
}

}  // namespace

// One FSCTL_MOVE_FILE request, carried out in the order that keeps every file whole.
class MoveRequest {
 public:
  MoveRequest(FatVolume& volume, NodeId id, uint64_t vcn, uint64_t lcn, uint32_t count)
      : v_(volume), g_(volume.geometry_), id_(id), vcn_(vcn), lcn_(lcn), count_(count) {}

  DWORD Run();

 private:
  Node& node() { return v_.nodes_[id_]; }
  DWORD Check();
  DWORD MarkDirty();
  DWORD Copy();
  DWORD Allocate();
  DWORD Relink();
  DWORD RepointChildren();
  DWORD Release();
  DWORD UpdateHint();
  void Commit();
  // Writes the FAT sectors that hold the entries [firstCluster, lastCluster] to every copy, the first
  // copy first. *firstCopy tells whether the first copy was written (the in-memory FAT mirrors it).
  DWORD WriteFatEntries(uint32_t firstCluster, uint32_t lastCluster, bool* firstCopy);
  DWORD Sync() { return v_.device_->Flush(); }
  DWORD Fail(DWORD error) {
    // After a failed write or flush the volume's state is uncertain: nothing more is written.
    v_.device_->MakeReadOnly();
    return error;
  }

  FatVolume& v_;
  const Geometry& g_;
  NodeId id_;
  uint64_t vcn_;
  uint64_t lcn_;
  uint32_t count_;
  uint32_t target_ = 0;              // first cluster of the new run
  std::vector<ClusterRun> old_;      // the clusters moved away from, in chain order
  std::vector<uint32_t> oldValues_;  // their FAT entries, in the same order
  uint32_t predecessor_ = 0;         // cluster before the range, 0 when the range starts the chain
  uint32_t successor_ = 0;           // what the range's last entry held: next cluster or end mark
  bool repointDots_ = false;         // a directory's first cluster moves: "." and children's ".."
};

DWORD MoveRequest::Check() {
  if (v_.IsReadOnly()) return ErrorOf(FatMessage::ReadOnlyVolume);
  if (id_ >= v_.nodes_.size()) return ErrorOf(FatMessage::NoSuchNode);
  if (id_ == v_.Root()) return ErrorOf(FatMessage::MoveRoot);
  if (count_ == 0) return ErrorOf(FatMessage::MoveNothing);
  const Node& n = node();
  if (vcn_ >= n.ClusterTotal || count_ > n.ClusterTotal - vcn_) return ErrorOf(FatMessage::MoveOutsideItem);
  if (lcn_ >= g_.ClusterCount || count_ > g_.ClusterCount - lcn_) return ErrorOf(FatMessage::MoveOutsideVolume);
  target_ = static_cast<uint32_t>(lcn_ + 2);
  for (uint32_t c = target_; c < target_ + count_; ++c) {
    const bool readable = g_.ClusterOffset(c) + g_.BytesPerCluster <= v_.device_->Size();
    if (v_.fat_.Get(c) != 0 || !readable) return ErrorOf(FatMessage::MoveTargetInUse);
  }
  old_ = SliceRuns(n.Runs, vcn_, count_);
  for (const ClusterRun& run : old_)
    for (uint32_t i = 0; i < run.Count; ++i) oldValues_.push_back(v_.fat_.Get(run.FirstCluster + i));
  predecessor_ = vcn_ == 0 ? 0 : ClusterAt(n.Runs, vcn_ - 1);
  successor_ = oldValues_.back();
  repointDots_ = n.IsDirectory && vcn_ == 0;
  return 0;
}

DWORD MoveRequest::MarkDirty() {
  MoveSession& s = *v_.moves_;
  if (s.Started) return 0;
  std::vector<uint8_t> boot(g_.BytesPerSector);
  if (const DWORD error = v_.device_->Read(0, boot.data(), boot.size())) return error;
  if (!s.HintRead && v_.fsInfoOffset_ != 0) {
    uint8_t info[512];
    if (const DWORD error = v_.device_->Read(v_.fsInfoOffset_, info, sizeof(info))) return error;
    s.Hint = ReadLe32(info + kFsInfoHintOffset);
    s.HintRead = true;
  }
  const uint8_t signature = boot[ExtendedSignatureOffset(g_.Type)];
  uint8_t& state = boot[StateByteOffset(g_.Type)];
  // Without an extended BPB the state byte is boot code: leave it alone.
  if ((signature == 0x28 || signature == 0x29) && (state & 1) == 0) {
    state = static_cast<uint8_t>(state | 1);
    if (const DWORD error = v_.device_->Write(0, boot.data(), boot.size())) return Fail(error);
    if (const DWORD error = Sync()) return Fail(error);
    s.DirtySet = true;
  }
  s.Started = true;
  return 0;
}

DWORD MoveRequest::Copy() {
  std::vector<uint8_t>& buffer = v_.moves_->Buffer;
  const uint64_t bytes = uint64_t(count_) * g_.BytesPerCluster;
  buffer.resize(static_cast<size_t>(std::min<uint64_t>(bytes, std::max<size_t>(kCopyChunk, g_.BytesPerCluster))));
  const uint64_t perChunk = buffer.size() / g_.BytesPerCluster;
  uint64_t written = 0;  // clusters already at the target
  for (const ClusterRun& run : old_) {
    for (uint64_t done = 0; done < run.Count;) {
      const uint64_t n = std::min<uint64_t>(perChunk, run.Count - done);
      const size_t length = static_cast<size_t>(n * g_.BytesPerCluster);
      if (const DWORD error =
              v_.device_->Read(g_.ClusterOffset(run.FirstCluster + static_cast<uint32_t>(done)), buffer.data(), length))
        return error;  // nothing has been written yet that anything points at
      // The copy names itself in "." before anything points at it.
      if (repointDots_ && written == 0 && IsDotEntry(buffer.data(), 1))
        SetEntryCluster(buffer.data(), target_, g_.Type);
      if (const DWORD error =
              v_.device_->Write(g_.ClusterOffset(target_ + static_cast<uint32_t>(written)), buffer.data(), length))
        return Fail(error);
      done += n;
      written += n;
    }
  }
  // No flush yet: nothing names these clusters until the relink, and the allocation that follows
  // names nothing either, so the two share the flush that comes before the relink.
  return 0;
}

DWORD MoveRequest::WriteFatEntries(uint32_t firstCluster, uint32_t lastCluster, bool* firstCopy) {
  *firstCopy = false;
  uint64_t begin = 0, end = 0;
  uint32_t length = 0;
  v_.fat_.EntryBytes(firstCluster, &begin, &length);
  v_.fat_.EntryBytes(lastCluster, &end, &length);
  end += length;
  const uint64_t sector = g_.BytesPerSector;
  begin = begin / sector * sector;
  end = std::min<uint64_t>((end + sector - 1) / sector * sector, g_.FatBytes());
  const uint8_t* bytes = v_.fat_.Bytes().data() + begin;
  for (uint32_t copy = 0; copy < g_.FatCount; ++copy) {
    if (const DWORD error = v_.device_->Write(g_.FatOffset(copy) + begin, bytes, static_cast<size_t>(end - begin)))
      return error;
    if (copy == 0) *firstCopy = true;
  }
  return 0;
}

DWORD MoveRequest::Allocate() {
  for (uint32_t i = 0; i < count_; ++i) v_.fat_.Set(target_ + i, i + 1 < count_ ? target_ + i + 1 : successor_);
  v_.freeClusters_ -= count_;
  v_.MarkClusters(target_, count_, true);
  bool firstCopy = false;
  const DWORD error = WriteFatEntries(target_, target_ + count_ - 1, &firstCopy);
  if (!firstCopy) {
    for (uint32_t i = 0; i < count_; ++i) v_.fat_.Set(target_ + i, 0);
    v_.freeClusters_ += count_;
    v_.MarkClusters(target_, count_, false);
  }
  if (error) return Fail(error);
  return 0;
}

DWORD MoveRequest::Relink() {
  DWORD error = 0;
  if (predecessor_ != 0) {
    const uint32_t before = v_.fat_.Get(predecessor_);
    v_.fat_.Set(predecessor_, target_);
    bool firstCopy = false;
    error = WriteFatEntries(predecessor_, predecessor_, &firstCopy);
    if (firstCopy)
      Commit();
    else
      v_.fat_.Set(predecessor_, before);
  } else {
    // The directory entry names the first cluster; rewrite only the sector that holds it.
    const uint64_t sector = node().Entry.ShortEntry / g_.BytesPerSector * g_.BytesPerSector;
    std::vector<uint8_t> bytes(g_.BytesPerSector);
    error = v_.device_->Read(sector, bytes.data(), bytes.size());
    uint8_t* entry = bytes.data() + (node().Entry.ShortEntry - sector);
    // Never rewrite an entry that does not name what is being moved.
    if (error == 0 && EntryCluster(entry, g_.Type) != node().FirstCluster)
      error = ErrorOf(FatMessage::MoveEntryChanged);
    if (error == 0) {
      SetEntryCluster(entry, target_, g_.Type);
      error = v_.device_->Write(sector, bytes.data(), bytes.size());
      if (error == 0) Commit();
    }
  }
  if (error == ErrorOf(FatMessage::MoveEntryChanged))
    return v_.StopWriting(FormatFatMessage(FatMessage::MoveEntryChanged));
  if (error) return Fail(error);
  return 0;
}

// The chain now runs through the new clusters: bring the node (and the entries it holds) up to date.
void MoveRequest::Commit() {
  Node& n = node();
  n.Runs = SpliceRuns(n.Runs, vcn_, count_, target_);
  if (vcn_ == 0) n.FirstCluster = target_;
  if (!n.IsDirectory) return;
  // Entries of the children that lived in the moved clusters now live in the copy.
  auto moved = [&](uint64_t offset) {
    if (offset < g_.DataOffset) return offset;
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
  for (NodeId child : n.Children) {
    EntryPosition& entry = v_.nodes_[child].Entry;
    entry.ShortEntry = moved(entry.ShortEntry);
    for (uint64_t& offset : entry.LongEntries) offset = moved(offset);
  }
}

DWORD MoveRequest::RepointChildren() {
  if (!repointDots_) return 0;
  std::vector<uint8_t> bytes(g_.BytesPerSector);
  for (NodeId child : node().Children) {
    const Node& c = v_.nodes_[child];
    if (!c.IsDirectory || c.FirstCluster < 2) continue;
    // ".." is the second entry of the child's first cluster.
    const uint64_t at = g_.ClusterOffset(c.FirstCluster) + 32;
    const uint64_t sector = at / g_.BytesPerSector * g_.BytesPerSector;
    if (const DWORD error = v_.device_->Read(sector, bytes.data(), bytes.size())) return Fail(error);
    uint8_t* e = bytes.data() + (at - sector);
    // The folder's first cluster before the move (the node already names the new one).
    if (!IsDotEntry(e, 2) || EntryCluster(e, g_.Type) != old_.front().FirstCluster) continue;
    SetEntryCluster(e, target_, g_.Type);
    if (const DWORD error = v_.device_->Write(sector, bytes.data(), bytes.size())) return Fail(error);
  }
  return 0;
}

DWORD MoveRequest::Release() {
  // One write per stretch of FAT sectors that holds freed entries; stretches that share a sector merge.
  struct Span {
    uint32_t First, Last;
    size_t Value;  // index of the first entry in oldValues_
  };
  std::vector<Span> spans;
  size_t index = 0;
  for (const ClusterRun& run : old_) {
    spans.push_back({run.FirstCluster, run.FirstCluster + run.Count - 1, index});
    index += run.Count;
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.First < b.First; });
  std::vector<std::pair<uint32_t, uint32_t>> stretches;  // [first, last] clusters of a write
  const uint64_t sector = g_.BytesPerSector;
  auto sectorOf = [&](uint32_t cluster, bool last) {
    uint64_t first = 0;
    uint32_t length = 0;
    v_.fat_.EntryBytes(cluster, &first, &length);
    return (last ? first + length - 1 : first) / sector;
  };
  for (const Span& span : spans) {
    if (!stretches.empty() && sectorOf(stretches.back().second, true) + 1 >= sectorOf(span.First, false))
      stretches.back().second = std::max(stretches.back().second, span.Last);
    else
      stretches.push_back({span.First, span.Last});
  }
  for (const ClusterRun& run : old_) {
    for (uint32_t i = 0; i < run.Count; ++i) v_.fat_.Set(run.FirstCluster + i, 0);
    v_.MarkClusters(run.FirstCluster, run.Count, false);
  }
  v_.freeClusters_ += count_;
  for (const auto& [first, last] : stretches) {
    bool firstCopy = false;
    const DWORD error = WriteFatEntries(first, last, &firstCopy);
    if (error) {
      // Entries whose sectors did not reach the first copy are still allocated there.
      size_t i = 0;
      for (const ClusterRun& run : old_) {
        for (uint32_t k = 0; k < run.Count; ++k, ++i) {
          const uint32_t c = run.FirstCluster + k;
          const bool unwritten = c >= first && (!firstCopy || c > last);
          if (unwritten && v_.fat_.Get(c) == 0) {
            v_.fat_.Set(c, oldValues_[i]);
            --v_.freeClusters_;
            v_.MarkClusters(c, 1, true);
          }
        }
      }
      return Fail(error);
    }
  }
  return 0;
}

DWORD MoveRequest::UpdateHint() {
  MoveSession& s = *v_.moves_;
  // A hint inside the new run points at allocated clusters; the first cluster freed is free.
  if (v_.fsInfoOffset_ == 0 || s.Hint < target_ || s.Hint >= target_ + count_) return 0;
  uint32_t lowest = UINT32_MAX;
  for (const ClusterRun& run : old_) lowest = std::min(lowest, run.FirstCluster);
  uint8_t info[512];
  if (const DWORD error = v_.device_->Read(v_.fsInfoOffset_, info, sizeof(info))) return Fail(error);
  WriteLe32(info + kFsInfoHintOffset, lowest);
  if (const DWORD error = v_.device_->Write(v_.fsInfoOffset_, info, sizeof(info))) return Fail(error);
  s.Hint = lowest;
  return 0;
}

DWORD MoveRequest::Run() {
  if (const DWORD error = Check()) return error;
  if (!v_.moves_) v_.moves_ = std::make_shared<MoveSession>();
  if (const DWORD error = v_.RecheckFatSectors(target_, target_ + count_ - 1)) return error;
  if (const DWORD error = MarkDirty()) return error;
  if (const DWORD error = Copy()) return error;
  if (const DWORD error = v_.RecheckUnchanged()) return error;
  if (const DWORD error = Allocate()) return error;
  // The copy and its allocation are on the disk before anything points at them.
  if (const DWORD error = Sync()) return Fail(error);
  if (const DWORD error = v_.RecheckUnchanged()) return error;
  if (const DWORD error = Relink()) return error;
  if (const DWORD error = RepointChildren()) return error;
  // The chain runs through the new clusters on the disk before the old ones can be freed there.
  if (const DWORD error = Sync()) return Fail(error);
  // Losing these writes loses nothing but lost clusters and a hint: they go with the next flush
  // (the caller's FlushFileBuffers, the next move's first flush or the session's end).
  if (const DWORD error = Release()) return error;
  return UpdateHint();
}

DWORD FatVolume::Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) {
  return MoveRequest(*this, node, vcn, lcn, count).Run();
}

// FSInfo's free count and next-free hint are only hints, wrong on some volumes that are otherwise
// sound: a session that moved clusters leaves them right.
DWORD FatVolume::CorrectFsInfo() {
  if (fsInfoOffset_ == 0) return 0;
  uint8_t info[512];
  if (const DWORD error = device_->Read(fsInfoOffset_, info, sizeof(info))) return error;
  uint32_t hint = ReadLe32(info + kFsInfoHintOffset);
  const bool hintValid = hint == 0xFFFFFFFF || (hint >= 2 && hint < geometry_.ClusterCount + 2);
  if (ReadLe32(info + kFsInfoFreeOffset) == freeClusters_ && hintValid) return 0;
  if (!hintValid) {
    hint = 0xFFFFFFFF;
    for (uint32_t c = 2; c < geometry_.ClusterCount + 2; ++c)
      if (fat_.Get(c) == 0) {
        hint = c;
        break;
      }
  }
  WriteLe32(info + kFsInfoFreeOffset, static_cast<uint32_t>(freeClusters_));
  WriteLe32(info + kFsInfoHintOffset, hint);
  if (moves_) moves_->Hint = hint;
  if (const DWORD error = device_->Write(fsInfoOffset_, info, sizeof(info))) {
    device_->MakeReadOnly();
    return error;
  }
  return device_->Flush();
}

DWORD FatVolume::EndSession() {
  if (!moves_ || !moves_->Started) return 0;
  moves_->Started = false;
  if (IsReadOnly()) return 0;
  if (const DWORD error = CorrectFsInfo()) return error;
  if (!moves_->DirtySet) return 0;
  moves_->DirtySet = false;
  // The last move's freeing may still wait for a flush: it reaches the disk before the flag clears.
  if (const DWORD error = device_->Flush()) {
    device_->MakeReadOnly();
    return error;
  }
  std::vector<uint8_t> boot(geometry_.BytesPerSector);
  if (const DWORD error = device_->Read(0, boot.data(), boot.size())) return error;
  boot[StateByteOffset(geometry_.Type)] = static_cast<uint8_t>(boot[StateByteOffset(geometry_.Type)] & ~1u);
  if (const DWORD error = device_->Write(0, boot.data(), boot.size())) {
    device_->MakeReadOnly();
    return error;
  }
  return device_->Flush();
}

FatVolume::~FatVolume() { EndSession(); }

}  // namespace posix::fat
