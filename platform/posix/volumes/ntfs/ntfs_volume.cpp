// SPDX-License-Identifier: GPL-2.0-or-later
// The NTFS provider: the volume as libntfs-3g reads it (ntfs_library.cpp), answered in the layer's
// terms. Moves are written by the provider's own code (ntfs_move.cpp); an interrupted session is
// mended from its journal (ntfs_journal.cpp) before the library mounts the volume.
#include "platform/posix/volumes/ntfs/ntfs_volume.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/posix/volume_provider.h"
#include "platform/posix/volumes/ntfs/ntfs_boot_check.h"
#include "platform/posix/volumes/ntfs/ntfs_library.h"
#include "platform/posix/volumes/ntfs/ntfs_map_check.h"
#include "platform/posix/volumes/ntfs/ntfs_move.h"

namespace posix::ntfs {

namespace {

std::string Format(NtfsMessage id, ...) {
  char text[512];
  va_list args;
  va_start(args, id);
  vsnprintf(text, sizeof text, NtfsMessageTable[static_cast<int>(id)].Format, args);
  va_end(args);
  return text;
}

FILETIME ToFiletime(uint64_t ticks) { return FILETIME{DWORD(ticks), DWORD(ticks >> 32)}; }

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

struct Node {
  uint64_t Record = 0;  // the MFT record; the names of a hard-linked file are nodes of one record
  NodeInfo Info;
  std::vector<NodeId> Children, HiddenChildren;
  // A folder's names in upper case, long and DOS ones, made at its first lookup: a folder of many
  // thousand names is looked up once for each of them.
  std::unordered_map<std::wstring, NodeId> Names;
  bool NamesIndexed = false;
  bool RunsRead = false;
  std::vector<ExtentRun> Runs;
};

class NtfsVolume : public VolumeProvider {
 public:
  NtfsVolume(std::unique_ptr<NtfsLibrary> library, std::unordered_map<uint64_t, NtfsItem> items,
             std::shared_ptr<BlockDevice> device, const VolumeKey& key)
      : library_(std::move(library)), device_(std::move(device)) {
    const NtfsLayout& l = library_->Layout();
    // A volume marked dirty that no journal of ours explained is damaged: never written.
    if (l.Dirty) device_->MakeReadOnly();
    if (!device_->IsReadOnly())
      writer_ = std::make_unique<NtfsWriter>(
          device_,
          WriterLayout{l.BytesPerSector, l.BytesPerCluster, l.BytesPerRecord, l.TotalClusters, l.MftRuns, l.MirrorRuns,
                       l.BitmapRuns, l.MirrorRecords, key, uint64_t(l.MftValidLength) / l.BytesPerRecord},
          library_->MutableBitmap());
    const std::vector<uint8_t>& bitmap = library_->Bitmap();
    const NtfsLayout& layout = library_->Layout();
    // Whole bytes counted at once; the bits past the last cluster of the last byte are left out.
    uint64_t used = 0;
    const uint64_t wholeBytes = layout.TotalClusters / 8;
    for (uint64_t i = 0; i < wholeBytes; ++i) used += uint64_t(std::popcount(bitmap[i]));
    for (uint64_t c = wholeBytes * 8; c < layout.TotalClusters; ++c) used += (bitmap[c / 8] >> (c % 8)) & 1;
    freeClusters_ = layout.TotalClusters - used;
    for (auto& [key, item] : items) {
      Node& node = nodes_[key];
      node.Record = item.Record;
      node.Info.LongName = Wide(item.Name);
      node.Info.ShortName = Wide(item.ShortName);
      // The flags of the standard information are the Win32 attributes; the high bits are NTFS's own.
      node.Info.Attributes = item.Flags & 0xFFFF;
      if (item.Folder) node.Info.Attributes |= FILE_ATTRIBUTE_DIRECTORY;
      if (node.Info.Attributes == 0) node.Info.Attributes = FILE_ATTRIBUTE_NORMAL;
      node.Info.Size = item.Size;
      node.Info.CreationTime = ToFiletime(item.Created);
      node.Info.LastAccessTime = ToFiletime(item.Accessed);
      node.Info.LastWriteTime = ToFiletime(item.Written);
      node.Children = std::move(item.Children);
      node.HiddenChildren = std::move(item.HiddenChildren);
    }
  }

  uint64_t TotalClusters() const override { return library_->Layout().TotalClusters; }
  uint32_t BytesPerSector() const override { return library_->Layout().BytesPerSector; }
  uint32_t BytesPerCluster() const override { return library_->Layout().BytesPerCluster; }
  uint64_t FreeClusters() override { return freeClusters_; }
  bool IsReadOnly() const override { return device_->IsReadOnly(); }
  std::string ReadOnlyReason() const override { return device_->ReadOnlyReason(); }
  std::wstring FileSystemName() const override { return L"NTFS"; }
  std::wstring VolumeLabel() const override { return Wide(library_->Layout().Label); }
  uint32_t SerialNumber() const override { return uint32_t(library_->Layout().Serial); }

  DWORD ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) override {
    const uint64_t total = TotalClusters();
    *count = start >= total ? 0 : std::min(*count, total - start);
    std::memcpy(out, library_->Bitmap().data() + start / 8, size_t((*count + 7) / 8));
    return 0;
  }

  DWORD NtfsVolumeData(NTFS_VOLUME_DATA_BUFFER* out) override {
    const NtfsLayout& layout = library_->Layout();
    *out = NTFS_VOLUME_DATA_BUFFER{};
    out->VolumeSerialNumber.QuadPart = int64_t(layout.Serial);
    out->TotalClusters.QuadPart = int64_t(layout.TotalClusters);
    out->NumberSectors.QuadPart = int64_t(layout.TotalClusters * (layout.BytesPerCluster / layout.BytesPerSector));
    out->FreeClusters.QuadPart = int64_t(freeClusters_);
    out->BytesPerSector = layout.BytesPerSector;
    out->BytesPerCluster = layout.BytesPerCluster;
    out->BytesPerFileRecordSegment = layout.BytesPerRecord;
    out->ClustersPerFileRecordSegment = layout.BytesPerRecord / layout.BytesPerCluster;
    out->MftValidDataLength.QuadPart = layout.MftValidLength;
    out->MftStartLcn.QuadPart = layout.MftStart;
    out->Mft2StartLcn.QuadPart = layout.MirrorStart;
    out->MftZoneStart.QuadPart = layout.ZoneStart;
    out->MftZoneEnd.QuadPart = layout.ZoneEnd;
    return 0;
  }

  NodeId Root() const override { return NtfsLibrary::kRootRecord; }

  DWORD Lookup(NodeId directory, const std::wstring& name, NodeId* out) override {
    const Node* found = nullptr;
    if (DWORD error = Folder(directory, &found)) return error;
    Node& dir = nodes_.at(directory);
    if (!dir.NamesIndexed) {
      // In listing order, the first of two equal names wins, as a walk through the list would find it.
      for (const std::vector<NodeId>* children : {&dir.Children, &dir.HiddenChildren})
        for (NodeId child : *children) {
          const NodeInfo& info = nodes_.at(child).Info;
          dir.Names.emplace(Upper(info.LongName), child);
          if (!info.ShortName.empty()) dir.Names.emplace(Upper(info.ShortName), child);
        }
      dir.NamesIndexed = true;
    }
    auto it = dir.Names.find(Upper(name));
    if (it == dir.Names.end()) return ErrorOf(NtfsMessage::NameNotFound);
    *out = it->second;
    return 0;
  }

  DWORD List(NodeId directory, std::vector<DirEntry>* out) override {
    const Node* dir = nullptr;
    if (DWORD error = Folder(directory, &dir)) return error;
    out->clear();
    for (NodeId child : dir->Children) out->push_back(DirEntry{child, nodes_.at(child).Info});
    return 0;
  }

  DWORD Info(NodeId node, NodeInfo* out) override {
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ErrorOf(NtfsMessage::NoSuchNode);
    *out = it->second.Info;
    return 0;
  }

  DWORD Extents(NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out, uint64_t* firstVcn,
                bool* more) override {
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ErrorOf(NtfsMessage::NoSuchNode);
    Node& n = it->second;
    if (!n.RunsRead) {
      std::vector<NtfsRun> runs;
      if (!library_->ReadRuns(n.Record, n.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY, &runs))
        return ErrorOf(NtfsMessage::ReadFailed);
      for (const NtfsRun& run : runs) n.Runs.push_back(ExtentRun{run.NextVcn, run.Lcn});
      n.RunsRead = true;
    }
    out->clear();
    uint64_t runStart = 0;
    size_t i = 0;
    while (i < n.Runs.size() && n.Runs[i].NextVcn <= startVcn) runStart = n.Runs[i++].NextVcn;
    if (i == n.Runs.size()) return ErrorOf(NtfsMessage::PastEnd);
    *firstVcn = runStart;
    for (; i < n.Runs.size() && out->size() < maxRuns; ++i) out->push_back(n.Runs[i]);
    *more = i < n.Runs.size();
    return 0;
  }

  DWORD Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) override {
    if (!writer_ || device_->IsReadOnly()) return ErrorOf(NtfsMessage::ReadOnlyVolume);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return ErrorOf(NtfsMessage::NoSuchNode);
    Node& n = it->second;
    if (n.Record == NtfsLibrary::kRootRecord) return ErrorOf(NtfsMessage::MoveMetafile);
    // The other names' items hold what the engine read before the last move: a move asked under one
    // of them would undo what the first name's move did.
    if (node != n.Record) return ErrorOf(NtfsMessage::MoveLaterName);
    std::vector<MappedRun> runs;
    const DWORD error = writer_->Move(n.Record, n.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY, vcn, lcn, count, &runs);
    if (error != 0 || runs.empty()) return error;
    std::vector<ExtentRun> extents;
    for (const MappedRun& run : runs) extents.push_back(ExtentRun{run.Vcn + run.Length, run.Lcn});
    // Every name of a hard-linked file is the one record moved.
    for (auto& [id, other] : nodes_)
      if (other.Record == n.Record) {
        other.Runs = extents;
        other.RunsRead = true;
      }
    return 0;
  }

 private:
  DWORD Folder(NodeId id, const Node** out) const {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return ErrorOf(NtfsMessage::NoSuchNode);
    if (!(it->second.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY)) return ErrorOf(NtfsMessage::NotADirectory);
    *out = &it->second;
    return 0;
  }
  // Names match without regard to case through the volume's own up-case table, as Windows does.
  std::wstring Upper(const std::wstring& name) const {
    std::wstring upper = name;
    for (wchar_t& c : upper) c = wchar_t(library_->Upcase(char16_t(c)));
    return upper;
  }

  std::unique_ptr<NtfsLibrary> library_;
  std::shared_ptr<BlockDevice> device_;
  std::unique_ptr<NtfsWriter> writer_;  // null on a volume that is never written
  uint64_t freeClusters_ = 0;
  std::unordered_map<NodeId, Node> nodes_;
};

}  // namespace

OpenedVolume OpenNtfsVolume(std::shared_ptr<BlockDevice> device) {
  OpenedVolume opened;
  opened.Description = "NTFS";
  if (uint64_t bytes = 0; VolumeExceedsDevice(*device, &bytes)) {
    opened.Error = Format(NtfsMessage::Truncated, (unsigned long long)bytes, (unsigned long long)device->Size());
    return opened;
  }
  OpenFailure failure = OpenFailure::None;
  std::string why;
  // An interrupted session's journal first: it may have left records that the library refuses.
  VolumeKey key;
  if (!ReadVolumeKey(*device, &key)) {
    opened.Error = Format(NtfsMessage::CannotMount, "its boot sector cannot be read");
    return opened;
  }
  Journal journal;
  std::string journalProblem;
  if (LoadJournal(key, &journal, &why) == JournalFound::Found) {
    if (device->IsReadOnly()) {
      journalProblem = Format(NtfsMessage::JournalWaits, (JournalFolder() + "/" + JournalName(key)).c_str());
    } else {
      switch (Recover(*device, journal, &why)) {
        case Recovery::Done:
        case Recovery::NotThisVolume:  // the volume went on elsewhere: the journal no longer applies
          RemoveJournal(key, &why);
          break;
        case Recovery::Failed:
          opened.Error = Format(NtfsMessage::CannotRecover, why.c_str());
          return opened;
      }
    }
  }
  why.clear();
  std::unique_ptr<NtfsLibrary> library = NtfsLibrary::Open(device, &failure, &why);
  std::unordered_map<uint64_t, NtfsItem> items;
  if (library && !library->ReadTree(&items, &why)) failure = OpenFailure::Unreadable;
  switch (failure) {
    case OpenFailure::None:
      break;
    case OpenFailure::CannotMount:
      opened.Error = Format(NtfsMessage::CannotMount, why.c_str());
      return opened;
    case OpenFailure::Hibernated:
      opened.Error = Format(NtfsMessage::Hibernated);
      return opened;
    case OpenFailure::LogFileUnclean:
      opened.Error = Format(NtfsMessage::LogFileUnclean);
      return opened;
    case OpenFailure::Unreadable:
      opened.Error = Format(NtfsMessage::CannotMount, why.c_str());
      return opened;
  }
  if (library->Layout().Dirty) opened.Problems.push_back(Format(NtfsMessage::Dirty));
  if (!journalProblem.empty()) opened.Problems.push_back(journalProblem);
  // A move trusts the bitmap for where it may write: a volume where it is wrong is never written.
  if (!RunsAgreeWithBitmap(*library, items)) {
    opened.Problems.push_back(Format(NtfsMessage::MapDisagrees));
    device->MakeReadOnly();
  }
  opened.Provider = std::make_shared<NtfsVolume>(std::move(library), std::move(items), device, key);
  return opened;
}

}  // namespace posix::ntfs
