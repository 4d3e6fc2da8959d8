// SPDX-License-Identifier: GPL-2.0-or-later
// One FSCTL_MOVE_FILE on NTFS, in the order that keeps every file whole whenever the process dies:
// the copy and the target's bits are on the disk, and the record's old bytes in the journal, before
// the record names the copy; the old clusters are freed only once it does. Only the item's own MFT
// record is rewritten, in place: a move whose mapping pairs would need more room than the record has,
// or an attribute list, is refused, and the parent folder's index is never touched.
#include "platform/posix/volumes/ntfs/ntfs_move.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/posix/little_endian.h"
#include "platform/win_api.h"

namespace posix::ntfs {

namespace {

constexpr uint64_t kVolumeRecord = 3, kRootRecord = 5, kFirstUserRecord = 24;
constexpr uint16_t kVolumeIsDirty = 0x0001;
constexpr uint32_t kFileAttributeEncrypted = 0x4000;
constexpr size_t kCopyChunk = size_t(4) << 20;
constexpr uint64_t kRecordMask = 0xFFFFFFFFFFFFull;  // a reference's record; the sequence number above
constexpr int kDeepestFolder = 256;

bool IsIndexName(const std::u16string& name) { return name == u"$I30"; }

// The runs once [vcn, vcn + count) has moved: its real clusters packed from lcn in VCN order, holes
// kept, neighbours that meet on the disk merged. *old receives the clusters moved away from.
std::vector<MappedRun> Splice(const std::vector<MappedRun>& runs, uint64_t vcn, uint64_t count, uint64_t lcn,
                              std::vector<MappedRun>* old) {
  std::vector<MappedRun> out;
  auto add = [&](MappedRun run) {
    if (run.Length == 0) return;
    if (!out.empty()) {
      MappedRun& last = out.back();
      const bool holes = last.Lcn < 0 && run.Lcn < 0;
      const bool meet = last.Lcn >= 0 && run.Lcn >= 0 && last.Lcn + int64_t(last.Length) == run.Lcn;
      if (holes || meet) {
        last.Length += run.Length;
        return;
      }
    }
    out.push_back(run);
  };
  uint64_t placed = 0;
  for (const MappedRun& run : runs) {
    const uint64_t begin = std::clamp(vcn, run.Vcn, run.Vcn + run.Length);
    const uint64_t end = std::clamp(vcn + count, run.Vcn, run.Vcn + run.Length);
    const auto at = [&](uint64_t from) { return run.Lcn < 0 ? run.Lcn : run.Lcn + int64_t(from - run.Vcn); };
    add(MappedRun{run.Vcn, begin - run.Vcn, run.Lcn});
    if (end > begin) {
      if (run.Lcn < 0) {
        add(MappedRun{begin, end - begin, -1});
      } else {
        old->push_back(MappedRun{begin, end - begin, at(begin)});
        add(MappedRun{begin, end - begin, int64_t(lcn + placed)});
        placed += end - begin;
      }
    }
    add(MappedRun{end, run.Vcn + run.Length - end, at(end)});
  }
  return out;
}

}  // namespace

NtfsWriter::NtfsWriter(std::shared_ptr<BlockDevice> device, WriterLayout layout, std::vector<uint8_t>* bitmap)
    : device_(std::move(device)), layout_(std::move(layout)), bitmap_(bitmap) {
  journal_.Key = layout_.Key;
  journal_.Mft = MftPlace{layout_.Mft, layout_.BytesPerCluster, layout_.BytesPerRecord, layout_.MftRecords};
}

NtfsWriter::~NtfsWriter() { EndSession(); }

uint32_t NtfsWriter::Fail(uint32_t error) {
  // What a failed write left is unknown: nothing more is written; the journal mends it at the next open.
  device_->MakeReadOnly();
  return error;
}

uint32_t NtfsWriter::StopWriting(const std::string& why, uint32_t error) {
  device_->MakeReadOnly(why);
  return error;
}

bool NtfsWriter::RecordPlace(uint64_t record, std::vector<DevicePiece>* pieces) const {
  return PiecesOf(layout_.Mft, layout_.BytesPerCluster, record * layout_.BytesPerRecord, layout_.BytesPerRecord,
                  pieces);
}

// Whether a folder is $Extend or lies below it (or below another metafile): up from the folder
// through the first name of each, read from the volume; remembered for the session.
bool NtfsWriter::BelowMetafolder(uint64_t folder) {
  std::vector<uint64_t> path;
  bool below = false;
  for (int depth = 0;; ++depth) {
    if (folder == kRootRecord) break;
    if (folder < kFirstUserRecord || depth == kDeepestFolder) {
      below = true;
      break;
    }
    if (auto known = metafolders_.find(folder); known != metafolders_.end()) {
      below = known->second;
      break;
    }
    path.push_back(folder);
    std::vector<DevicePiece> pieces;
    std::vector<uint8_t> record;
    std::vector<Attribute> attributes;
    uint64_t parent = 0;
    if (RecordPlace(folder, &pieces) && ReadPieces(*device_, pieces, &record) == 0 && RemoveFixups(&record) &&
        ListAttributes(record, &attributes))
      for (const Attribute& a : attributes)
        if (a.Type == attr::kFileName && parent == 0) {
          const std::vector<uint8_t> value = ResidentValue(record, a);
          if (value.size() >= 8) parent = ReadLe64(value.data()) & kRecordMask;
        }
    if (parent == 0) {  // unreadable: taken as a metafile's, never moved
      below = true;
      break;
    }
    folder = parent;
  }
  for (uint64_t f : path) metafolders_[f] = below;
  return below;
}

uint32_t NtfsWriter::StartSession() {
  if (started_) return 0;
  RecordWrite inMft;
  if (!RecordPlace(kVolumeRecord, &inMft.Pieces)) return ERROR_FILE_CORRUPT;
  if (const uint32_t error = ReadPieces(*device_, inMft.Pieces, &inMft.Before)) return error;
  std::vector<uint8_t> record = inMft.Before;
  std::vector<Attribute> attributes;
  if (!RemoveFixups(&record) || !ListAttributes(record, &attributes))
    return StopWriting("the record of $Volume is damaged", ERROR_FILE_CORRUPT);
  size_t flags = 0;
  for (const Attribute& a : attributes) {
    if (a.Type != attr::kVolumeInformation || a.NonResident) continue;
    const size_t length = ReadLe32(record.data() + a.Offset + 0x10), offset = ReadLe16(record.data() + a.Offset + 0x14);
    if (length >= 12) flags = a.Offset + offset + 10;
  }
  if (flags == 0 || (ReadLe16(record.data() + flags) & kVolumeIsDirty))
    return StopWriting("the volume information of $Volume cannot be used", ERROR_FILE_CORRUPT);
  WriteLe16(record.data() + flags, ReadLe16(record.data() + flags) | kVolumeIsDirty);
  ApplyFixups(&record);
  inMft.After = record;
  journal_.Session = {inMft};
  if (kVolumeRecord < layout_.MirrorRecords) {
    RecordWrite inMirror = inMft;
    std::vector<uint8_t> mirrored;
    if (!PiecesOf(layout_.Mirror, layout_.BytesPerCluster, kVolumeRecord * layout_.BytesPerRecord,
                  layout_.BytesPerRecord, &inMirror.Pieces))
      return ERROR_FILE_CORRUPT;
    if (const uint32_t error = ReadPieces(*device_, inMirror.Pieces, &mirrored)) return error;
    if (mirrored != inMft.Before) return StopWriting("$MFTMirr does not match $MFT", ERROR_FILE_CORRUPT);
    journal_.Session.push_back(inMirror);
  }
  journal_.HasMove = false;
  std::string why;
  if (!SaveJournal(journal_, &why)) return StopWriting(why, ERROR_WRITE_PROTECT);
  // $MFT's copy first, then the mirror's, each flushed: a crash between them leaves the two copies
  // differing, which the journal mends before anything mounts the volume.
  for (const RecordWrite& copy : journal_.Session) {
    if (const uint32_t error = WritePieces(*device_, copy.Pieces, copy.After)) return Fail(error);
    if (const uint32_t error = device_->Flush()) return Fail(error);
  }
  started_ = true;
  return 0;
}

uint32_t NtfsWriter::EndSession() {
  if (!started_ || device_->IsReadOnly()) return 0;
  started_ = false;
  for (const RecordWrite& copy : journal_.Session) {
    if (const uint32_t error = WritePieces(*device_, copy.Pieces, copy.Before)) return Fail(error);
    if (const uint32_t error = device_->Flush()) return Fail(error);
  }
  std::string why;
  if (!RemoveJournal(layout_.Key, &why)) return StopWriting(why, ERROR_WRITE_PROTECT);
  return 0;
}

uint32_t NtfsWriter::Move(uint64_t number, bool folder, uint64_t vcn, uint64_t lcn, uint32_t count,
                          std::vector<MappedRun>* runsAfter) {
  if (device_->IsReadOnly()) return ERROR_WRITE_PROTECT;
  // Metafiles (all of the first records, and what lies below $Extend) are never moved.
  if (number < kFirstUserRecord) return ERROR_ACCESS_DENIED;
  RecordWrite write;
  if (!RecordPlace(number, &write.Pieces)) return ERROR_INVALID_PARAMETER;
  if (const uint32_t error = ReadPieces(*device_, write.Pieces, &write.Before)) return error;
  std::vector<uint8_t> record = write.Before;
  std::vector<Attribute> attributes;
  if (!RemoveFixups(&record) || !ListAttributes(record, &attributes)) return ERROR_FILE_CORRUPT;
  const uint16_t flags = ReadLe16(record.data() + record::kFlags);
  if (!(flags & record::kInUse) || ReadLe64(record.data() + record::kBaseRecord) != 0) return ERROR_FILE_CORRUPT;
  if (flags & (record::kIsExtendFile | record::kIsViewIndex)) return ERROR_ACCESS_DENIED;
  const Attribute* moved = nullptr;
  for (const Attribute& a : attributes) {
    // Data in several records, or a list of attributes that a new run could push out: not here.
    if (a.Type == attr::kAttributeList) return ERROR_NOT_SUPPORTED;
    if (a.Type == attr::kLoggedUtilityStream && a.Name == u"$EFS") return ERROR_ACCESS_DENIED;
    if (a.Type == attr::kStandardInformation) {
      const std::vector<uint8_t> value = ResidentValue(record, a);
      if (value.size() >= 0x24 && (ReadLe32(value.data() + 0x20) & kFileAttributeEncrypted)) return ERROR_ACCESS_DENIED;
    }
    if (a.Type == attr::kFileName) {
      const std::vector<uint8_t> value = ResidentValue(record, a);
      if (value.size() >= 8 && BelowMetafolder(ReadLe64(value.data()) & kRecordMask)) return ERROR_ACCESS_DENIED;
    }
    const bool wanted =
        folder ? a.Type == attr::kIndexAllocation && IsIndexName(a.Name) : a.Type == attr::kData && a.Name.empty();
    if (!wanted) continue;
    if (moved) return ERROR_NOT_SUPPORTED;
    moved = &a;
  }
  if (!moved || !moved->NonResident) return ERROR_INVALID_PARAMETER;
  if (moved->Flags & attr::kEncrypted) return ERROR_ACCESS_DENIED;
  std::vector<MappedRun> runs;
  if (!DecodeRuns(record, *moved, &runs)) return ERROR_FILE_CORRUPT;
  if (ReadLe64(record.data() + moved->Offset + attr::kLowestVcn) != 0) return ERROR_NOT_SUPPORTED;
  const uint64_t end = runs.empty() ? 0 : runs.back().Vcn + runs.back().Length;
  if (count == 0 || vcn >= end || count > end - vcn) return ERROR_INVALID_PARAMETER;

  std::vector<MappedRun> old;
  const std::vector<MappedRun> after = Splice(runs, vcn, count, lcn, &old);
  uint64_t real = 0;
  for (const MappedRun& piece : old) real += piece.Length;
  if (real == 0) return 0;  // only holes: nothing to move
  if (lcn >= layout_.TotalClusters || real > layout_.TotalClusters - lcn) return ERROR_INVALID_PARAMETER;
  if ((lcn + real) * layout_.BytesPerCluster > device_->Size()) return ERROR_INVALID_PARAMETER;
  for (uint64_t c = lcn; c < lcn + real; ++c)
    if (((*bitmap_)[c / 8] >> (c % 8)) & 1) return ERROR_ACCESS_DENIED;
  std::vector<uint8_t> post = record;
  if (!ReplaceMappingPairs(&post, *moved, EncodeRuns(after))) return ERROR_NOT_SUPPORTED;
  ApplyFixups(&post);
  write.After = post;
  Journal journal;
  journal.Move = write;
  bool spans = SpanOf(layout_.Bitmap, layout_.BytesPerCluster, layout_.BytesPerSector, lcn, real, &journal.Target);
  for (const MappedRun& piece : old) {
    journal.Old.emplace_back();
    spans = spans && SpanOf(layout_.Bitmap, layout_.BytesPerCluster, layout_.BytesPerSector, uint64_t(piece.Lcn),
                            piece.Length, &journal.Old.back());
  }
  if (!spans) return ERROR_FILE_CORRUPT;

  // Before the first write: the image is as this process left it, and the target free on the disk too.
  if (const std::string why = device_->ChangedElsewhere(); !why.empty()) return StopWriting(why, ERROR_FILE_CORRUPT);
  bool clear = false;
  if (const uint32_t error = BitsClear(*device_, journal.Target, &clear)) return error;
  if (!clear) return StopWriting("$Bitmap on the volume no longer matches what was read", ERROR_FILE_CORRUPT);
  if (const uint32_t error = StartSession()) return error;
  journal.Key = journal_.Key;
  journal.Mft = journal_.Mft;
  journal.Session = journal_.Session;
  journal.HasMove = true;

  // 1. The copy, into clusters nothing names yet.
  buffer_.resize(size_t(
      std::min<uint64_t>(real * layout_.BytesPerCluster, std::max<uint64_t>(kCopyChunk, layout_.BytesPerCluster))));
  const uint64_t perChunk = buffer_.size() / layout_.BytesPerCluster;
  uint64_t written = 0;
  for (const MappedRun& piece : old) {
    for (uint64_t done = 0; done < piece.Length;) {
      const uint64_t n = std::min(perChunk, piece.Length - done);
      const size_t bytes = size_t(n * layout_.BytesPerCluster);
      if (const uint32_t error =
              device_->Read((uint64_t(piece.Lcn) + done) * layout_.BytesPerCluster, buffer_.data(), bytes))
        return error;
      if (const uint32_t error = device_->Write((lcn + written) * layout_.BytesPerCluster, buffer_.data(), bytes))
        return Fail(error);
      done += n;
      written += n;
    }
  }
  if (const uint32_t error = device_->Flush()) return Fail(error);

  // 2. The journal, then the target marked in use: from here a crash is mended at the next open.
  std::string why;
  if (!SaveJournal(journal, &why)) return StopWriting(why, ERROR_WRITE_PROTECT);
  journal_ = journal;
  if (const uint32_t error = WriteBits(*device_, journal.Target, true)) return Fail(error);
  if (const uint32_t error = device_->Flush()) return Fail(error);

  // 3. The switch: the record, still as read, now names the copy.
  std::vector<uint8_t> now;
  if (const uint32_t error = ReadPieces(*device_, write.Pieces, &now)) return Fail(error);
  if (now != write.Before) return StopWriting("the item's MFT record changed during the move", ERROR_FILE_CORRUPT);
  if (const uint32_t error = WritePieces(*device_, write.Pieces, write.After)) return Fail(error);
  if (const uint32_t error = device_->Flush()) return Fail(error);

  // 4. The old clusters free.
  for (const BitmapSpan& span : journal.Old)
    if (const uint32_t error = WriteBits(*device_, span, false)) return Fail(error);
  if (const uint32_t error = device_->Flush()) return Fail(error);

  for (uint64_t c = lcn; c < lcn + real; ++c) (*bitmap_)[c / 8] |= uint8_t(1u << (c % 8));
  for (const MappedRun& piece : old)
    for (uint64_t c = uint64_t(piece.Lcn); c < uint64_t(piece.Lcn) + piece.Length; ++c)
      (*bitmap_)[c / 8] &= uint8_t(~(1u << (c % 8)));
  *runsAfter = after;
  return 0;
}

}  // namespace posix::ntfs
