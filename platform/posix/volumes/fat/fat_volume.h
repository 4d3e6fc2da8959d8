// SPDX-License-Identifier: GPL-2.0-or-later
// A FAT12/16/32 volume on a BlockDevice, read and validated completely at open (fat_reader.cpp) and
// answering the requests of the layer (fat_volume.cpp).
//
// For the code that moves clusters (fat_move.cpp): the on-disk layout (Geometry), the first FAT's
// bytes (FatTable), every directory entry's position (EntryPosition) and every node's chain
// (Node::Runs) are kept here. Every write must go through device_ (BlockDevice::Write/Flush), which
// is where fault harnesses attach.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/block_device.h"
#include "platform/posix/volume_kinds.h"
#include "platform/posix/volume_provider.h"
#include "platform/posix/volumes/cluster_runs.h"

namespace posix::fat {

// Every message and Windows error code of the provider, in one table (FatMessageTable below).
enum class FatMessage : int {
  // The boot sector: the source cannot be mounted at all.
  NoBootSector,
  BadBytesPerSector,
  BadSectorsPerCluster,
  BadReservedSectors,
  BadFatCount,
  BadFatSize,
  BadRootEntries,
  BadTotalSectors,
  FatTooSmall,
  TooManyClusters,
  FatBeyondImage,
  RootBeyondImage,
  BadRootCluster,
  // Damage found by the walk: the volume is mounted read-only.
  Truncated,
  ChainOutside,
  ChainBeyondImage,
  ChainFree,
  ChainBad,
  ChainLoops,
  CrossLinked,
  ChainPastSize,
  ChainShort,
  SizeWithoutClusters,
  ClustersWithoutSize,
  DirectoryLoop,
  DirectoryAtRoot,
  DirectoryUnreadable,
  DirectoryTooLarge,
  BadName,
  DuplicateName,
  MoreProblems,
  // Findings that leave the volume readable but not safe to write (fat_findings.cpp).
  RootEntriesPartialSector,
  UnsupportedFatCount,
  BadMedia,
  MediaMismatch,
  FatMirroringOff,
  UnknownFsVersion,
  FsInfoOutside,
  BackupBootDiffers,
  FatCopiesDiffer,
  DirtyFlag,
  FatEntryOneDirty,
  FatEntryOneError,
  LostClusters,
  BadDotEntry,
  BadDotDotEntry,
  StrayDotEntry,
  OrphanLongName,
  LongNameReserved,
  BadShortName,
  DirectoryWithSize,
  EntryPastEnd,
  // Requests.
  ReadOnlyVolume,
  MoveUnsupported,
  NoSuchNode,
  NotADirectory,
  NameNotFound,
  PastEnd,
  ReadFailed,
  // Moves (fat_move.cpp).
  MoveRoot,
  MoveNothing,
  MoveOutsideItem,
  MoveOutsideVolume,
  MoveTargetInUse,
  MoveEntryChanged,
  MoveFatChanged,
  Count
};

struct FatMessageEntry {
  FatMessage Id;
  uint32_t Error;      // Windows error code answered with it
  const char* Format;  // printf format; paths are UTF-8, relative to the volume root ("\DIR\A.TXT")
};

inline constexpr FatMessageEntry FatMessageTable[] = {
    {FatMessage::NoBootSector, ERROR_UNRECOGNIZED_VOLUME, "the boot sector cannot be read"},
    {FatMessage::BadBytesPerSector, ERROR_UNRECOGNIZED_VOLUME,
     "bytes per sector is %u; it must be 512, 1024, 2048 or 4096"},
    {FatMessage::BadSectorsPerCluster, ERROR_UNRECOGNIZED_VOLUME,
     "sectors per cluster is %u; it must be a power of two from 1 to 128, at most 256 KiB per cluster"},
    {FatMessage::BadReservedSectors, ERROR_UNRECOGNIZED_VOLUME, "the reserved sector count is 0"},
    {FatMessage::BadFatCount, ERROR_UNRECOGNIZED_VOLUME, "the number of FATs is %u; it must be 1 to 4"},
    {FatMessage::BadFatSize, ERROR_UNRECOGNIZED_VOLUME, "the size of a FAT is 0 sectors"},
    {FatMessage::BadRootEntries, ERROR_UNRECOGNIZED_VOLUME,
     "the root directory size (%u entries) does not fit this FAT type"},
    {FatMessage::BadTotalSectors, ERROR_UNRECOGNIZED_VOLUME,
     "the volume has %llu sectors, leaving no room for data after %llu sectors of FATs and root directory"},
    {FatMessage::FatTooSmall, ERROR_UNRECOGNIZED_VOLUME, "a FAT of %u sectors cannot hold %u clusters"},
    {FatMessage::TooManyClusters, ERROR_UNRECOGNIZED_VOLUME, "%u clusters are too many for %s"},
    {FatMessage::FatBeyondImage, ERROR_UNRECOGNIZED_VOLUME,
     "the FATs end at byte %llu but the image holds only %llu bytes"},
    {FatMessage::RootBeyondImage, ERROR_UNRECOGNIZED_VOLUME,
     "the root directory ends at byte %llu but the image holds only %llu bytes"},
    {FatMessage::BadRootCluster, ERROR_UNRECOGNIZED_VOLUME,
     "the root directory starts at cluster %u, outside the volume"},
    {FatMessage::Truncated, ERROR_FILE_CORRUPT,
     "the image is truncated: the volume needs %llu bytes, the image holds %llu"},
    {FatMessage::ChainOutside, ERROR_FILE_CORRUPT, "'%s': its cluster chain points to cluster %u, outside the volume"},
    {FatMessage::ChainBeyondImage, ERROR_FILE_CORRUPT,
     "'%s': its cluster chain reaches cluster %u, beyond the end of the image"},
    {FatMessage::ChainFree, ERROR_FILE_CORRUPT, "'%s': its cluster chain runs into free cluster %u"},
    {FatMessage::ChainBad, ERROR_FILE_CORRUPT, "'%s': its cluster chain runs into bad cluster %u"},
    {FatMessage::ChainLoops, ERROR_FILE_CORRUPT, "'%s': its cluster chain loops back to cluster %u"},
    {FatMessage::CrossLinked, ERROR_FILE_CORRUPT, "'%s' and '%s' are cross-linked at cluster %u"},
    {FatMessage::ChainPastSize, ERROR_FILE_CORRUPT,
     "'%s': its cluster chain of %llu clusters runs past its size of %llu bytes"},
    {FatMessage::ChainShort, ERROR_FILE_CORRUPT,
     "'%s': its cluster chain of %llu clusters is shorter than its size of %llu bytes"},
    {FatMessage::SizeWithoutClusters, ERROR_FILE_CORRUPT, "'%s': it has a size of %llu bytes but no clusters"},
    {FatMessage::ClustersWithoutSize, ERROR_FILE_CORRUPT, "'%s': it has size 0 but starts at cluster %u"},
    {FatMessage::DirectoryLoop, ERROR_FILE_CORRUPT, "'%s': the folder contains itself (a directory loop via '%s')"},
    {FatMessage::DirectoryAtRoot, ERROR_FILE_CORRUPT,
     "'%s': the folder points at the root directory (a directory loop)"},
    {FatMessage::DirectoryUnreadable, ERROR_FILE_CORRUPT, "'%s': the folder cannot be read"},
    {FatMessage::DirectoryTooLarge, ERROR_FILE_CORRUPT, "'%s': the folder holds more than 65536 entries"},
    {FatMessage::BadName, ERROR_FILE_CORRUPT, "'%s': the name holds a character Windows does not allow in names"},
    {FatMessage::DuplicateName, ERROR_FILE_CORRUPT, "'%s': the name appears twice in its folder"},
    {FatMessage::MoreProblems, ERROR_FILE_CORRUPT, "%llu more problems"},
    {FatMessage::RootEntriesPartialSector, ERROR_FILE_CORRUPT,
     "the root directory (%u entries) does not fill a whole number of sectors"},
    {FatMessage::UnsupportedFatCount, ERROR_FILE_CORRUPT, "the volume has %u FATs; only 1 or 2 are kept in step"},
    {FatMessage::BadMedia, ERROR_FILE_CORRUPT, "the media byte is 0x%02X; it must be 0xF0 or 0xF8 to 0xFF"},
    {FatMessage::MediaMismatch, ERROR_FILE_CORRUPT, "the media byte 0x%02X differs from the first FAT entry's 0x%02X"},
    {FatMessage::FatMirroringOff, ERROR_FILE_CORRUPT, "FAT mirroring is off (only FAT copy %u is in use)"},
    {FatMessage::UnknownFsVersion, ERROR_FILE_CORRUPT, "the FAT32 version is %u.%u; only 0.0 is known"},
    {FatMessage::FsInfoOutside, ERROR_FILE_CORRUPT, "the FSInfo sector %u lies outside the reserved sectors"},
    {FatMessage::BackupBootDiffers, ERROR_FILE_CORRUPT,
     "the backup boot sector (sector %u) differs from the boot sector in its layout (byte %u)"},
    {FatMessage::FatCopiesDiffer, ERROR_FILE_CORRUPT, "FAT copy %u differs from the first one (at cluster %u)"},
    {FatMessage::DirtyFlag, ERROR_FILE_CORRUPT,
     "the dirty flag is set: the volume was not cleanly unmounted, or a run was interrupted"},
    {FatMessage::FatEntryOneDirty, ERROR_FILE_CORRUPT, "FAT entry 1 says the volume was not cleanly unmounted"},
    {FatMessage::FatEntryOneError, ERROR_FILE_CORRUPT, "FAT entry 1 says a disk error was met"},
    {FatMessage::LostClusters, ERROR_FILE_CORRUPT,
     "lost clusters: %u in use but part of no file or folder, the first at cluster %u"},
    {FatMessage::BadDotEntry, ERROR_FILE_CORRUPT, "'%s': the folder's first entry is not a '.' naming its own cluster"},
    {FatMessage::BadDotDotEntry, ERROR_FILE_CORRUPT,
     "'%s': the folder's second entry is not a '..' naming its parent's cluster"},
    {FatMessage::StrayDotEntry, ERROR_FILE_CORRUPT, "'%s': a '.' or '..' entry stands in slot %u"},
    {FatMessage::OrphanLongName, ERROR_FILE_CORRUPT,
     "'%s': the long-name entry in slot %u belongs to no name (a broken run or a wrong checksum)"},
    {FatMessage::LongNameReserved, ERROR_FILE_CORRUPT,
     "'%s': the long-name entry in slot %u has non-zero reserved fields"},
    {FatMessage::BadShortName, ERROR_FILE_CORRUPT,
     "'%s': the short name in slot %u holds a character FAT does not allow"},
    {FatMessage::DirectoryWithSize, ERROR_FILE_CORRUPT, "'%s': the folder's entry has a size of %u bytes, not 0"},
    {FatMessage::EntryPastEnd, ERROR_FILE_CORRUPT, "'%s': the entry in slot %u lies past the folder's end marker"},
    {FatMessage::ReadOnlyVolume, ERROR_WRITE_PROTECT, "the volume is read-only"},
    {FatMessage::MoveUnsupported, ERROR_NOT_SUPPORTED, "moving clusters is not supported"},
    {FatMessage::NoSuchNode, ERROR_INVALID_HANDLE, "no such item"},
    {FatMessage::NotADirectory, ERROR_DIRECTORY, "not a folder"},
    {FatMessage::NameNotFound, ERROR_FILE_NOT_FOUND, "no such name"},
    {FatMessage::PastEnd, ERROR_HANDLE_EOF, "past the end of the item"},
    {FatMessage::ReadFailed, ERROR_READ_FAULT, "the volume cannot be read"},
    {FatMessage::MoveRoot, ERROR_ACCESS_DENIED, "the root folder cannot be moved"},
    {FatMessage::MoveNothing, ERROR_INVALID_PARAMETER, "no clusters to move"},
    {FatMessage::MoveOutsideItem, ERROR_INVALID_PARAMETER, "the clusters to move lie outside the item"},
    {FatMessage::MoveOutsideVolume, ERROR_INVALID_PARAMETER, "the target clusters lie outside the volume"},
    {FatMessage::MoveTargetInUse, ERROR_ACCESS_DENIED, "a target cluster is in use"},
    {FatMessage::MoveEntryChanged, ERROR_FILE_CORRUPT, "the folder entry no longer names the item's first cluster"},
    {FatMessage::MoveFatChanged, ERROR_FILE_CORRUPT,
     "the FAT on the volume no longer matches what was read: another program is writing it"},
};
static_assert(sizeof(FatMessageTable) / sizeof(FatMessageTable[0]) == static_cast<size_t>(FatMessage::Count));
constexpr bool FatMessageTableInOrder() {
  for (size_t i = 0; i < static_cast<size_t>(FatMessage::Count); ++i)
    if (static_cast<size_t>(FatMessageTable[i].Id) != i) return false;
  return true;
}
static_assert(FatMessageTableInOrder(), "FatMessageTable lists the messages in the order of FatMessage");

constexpr uint32_t ErrorOf(FatMessage id) { return FatMessageTable[static_cast<int>(id)].Error; }
std::string FormatFatMessage(FatMessage id, ...);

enum class FatType { Fat12, Fat16, Fat32 };

struct MoveSession;  // fat_move.cpp

// Values of the boot sector and what follows from them. Offsets are bytes on the device.
struct Geometry {
  FatType Type = FatType::Fat12;
  uint32_t BytesPerSector = 0;
  uint32_t SectorsPerCluster = 0;
  uint32_t BytesPerCluster = 0;
  uint32_t ReservedSectors = 0;
  uint32_t FatCount = 0;
  uint32_t SectorsPerFat = 0;
  uint32_t RootEntries = 0;  // FAT12/16 only
  uint64_t TotalSectors = 0;
  uint32_t RootCluster = 0;   // FAT32 only
  uint32_t FsInfoSector = 0;  // FAT32 only; 0 when there is none
  uint32_t SerialNumber = 0;
  uint32_t ClusterCount = 0;  // data clusters, numbered 2 .. ClusterCount + 1

  uint64_t FatOffset(uint32_t copy) const {
    return (uint64_t(ReservedSectors) + uint64_t(copy) * SectorsPerFat) * BytesPerSector;
  }
  uint64_t FatBytes() const { return uint64_t(SectorsPerFat) * BytesPerSector; }
  uint64_t RootDirOffset() const { return FatOffset(FatCount); }  // FAT12/16
  uint64_t RootDirBytes() const { return uint64_t(RootEntries) * 32; }
  uint64_t DataOffset = 0;
  uint64_t ClusterOffset(uint32_t cluster) const { return DataOffset + uint64_t(cluster - 2) * BytesPerCluster; }
  uint64_t VolumeBytes() const { return TotalSectors * BytesPerSector; }
};

// The first FAT copy, as bytes; entries decoded on demand.
class FatTable {
 public:
  FatTable() = default;
  FatTable(FatType type, std::vector<uint8_t> bytes) : type_(type), bytes_(std::move(bytes)) {}

  uint32_t Get(uint32_t cluster) const;
  void Set(uint32_t cluster, uint32_t value);  // keeps FAT32's top four bits
  // Byte range [*first, *first + *length) of the FAT that holds a cluster's entry.
  void EntryBytes(uint32_t cluster, uint64_t* first, uint32_t* length) const;
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  bool IsEnd(uint32_t value) const { return value >= EndMarker(); }
  bool IsBad(uint32_t value) const { return value == EndMarker() - 1; }
  uint32_t EndMarker() const;  // lowest end-of-chain value
  uint32_t EndValue() const;   // the end-of-chain value written
  FatType Type() const { return type_; }

 private:
  FatType type_ = FatType::Fat12;
  std::vector<uint8_t> bytes_;
};

// A contiguous piece of a chain, in chain order.
using posix::ClusterRun;

// Where a node's directory entry lives: the short entry and the long-name entries before it.
struct EntryPosition {
  uint64_t ShortEntry = 0;  // device offset of the 32-byte short entry; 0 for the root
  std::vector<uint64_t> LongEntries;
};

struct Node {
  NodeId Parent = 0;
  NodeInfo Info;
  bool IsDirectory = false;
  bool Listed = true;  // false: a bad or duplicate name, hidden from the namespace
  uint32_t FirstCluster = 0;
  uint64_t ClusterTotal = 0;  // clusters over all runs
  std::vector<ClusterRun> Runs;
  EntryPosition Entry;
  std::vector<NodeId> Children;  // on-disk order, listed ones only
  std::wstring Path;             // from the root, "\DIR\NAME"
};

// Whether a volume's first kBootSectorBytes bytes look like a FAT boot sector. A FAT name with a
// jump passes even with broken values, so that the open can name them.
bool IsFatBootSector(const uint8_t* sector);
// The FAT provider's answer to an image source: the volume, or why it cannot be mounted.
OpenedVolume OpenFatVolume(std::shared_ptr<BlockDevice> device);

class FatVolume : public VolumeProvider {
 public:
  // Reads and validates the whole volume. Null with *error (one line) when the boot sector is not a
  // usable FAT volume. Damage found beyond the boot sector goes to *problems and makes the volume
  // read-only (the device is then never written).
  static std::shared_ptr<FatVolume> Open(std::shared_ptr<BlockDevice> device, std::vector<std::string>* problems,
                                         std::string* error);

  uint64_t TotalClusters() const override { return geometry_.ClusterCount; }
  uint32_t BytesPerSector() const override { return geometry_.BytesPerSector; }
  uint32_t BytesPerCluster() const override { return geometry_.BytesPerCluster; }
  uint64_t FreeClusters() override;
  bool IsReadOnly() const override { return device_->IsReadOnly(); }
  std::string ReadOnlyReason() const override { return device_->ReadOnlyReason(); }
  std::wstring FileSystemName() const override;
  std::wstring VolumeLabel() const override { return label_; }
  uint32_t SerialNumber() const override { return geometry_.SerialNumber; }
  DWORD ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) override;
  NodeId Root() const override { return 0; }
  DWORD Lookup(NodeId directory, const std::wstring& name, NodeId* out) override;
  DWORD List(NodeId directory, std::vector<DirEntry>* out) override;
  DWORD Info(NodeId node, NodeInfo* out) override;
  DWORD Extents(NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out, uint64_t* firstVcn,
                bool* more) override;
  DWORD Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) override;  // fat_move.cpp
  DWORD Flush() override { return device_->Flush(); }
  // fat_move.cpp: a clean end of the moves clears the dirty flag that they set; the close does it too.
  DWORD EndSession();
  DWORD CorrectFsInfo();  // fat_move.cpp
  // fat_recheck.cpp: before a move writes, no other program changed the image, and the FAT sectors of
  // the entries [first, last] still hold, in every copy, what this process keeps of them. Otherwise
  // the volume turns read-only and ERROR_FILE_CORRUPT is answered.
  DWORD RecheckUnchanged();
  DWORD RecheckFatSectors(uint32_t firstCluster, uint32_t lastCluster);
  DWORD StopWriting(const std::string& why);
  ~FatVolume() override;

  const Geometry& Layout() const { return geometry_; }
  const FatTable& Fat() const { return fat_; }
  const std::vector<Node>& Nodes() const { return nodes_; }
  std::string TypeName() const;  // "FAT12", "FAT16", "FAT32"

 protected:
  explicit FatVolume(std::shared_ptr<BlockDevice> device) : device_(std::move(device)) {}

  std::shared_ptr<BlockDevice> device_;
  Geometry geometry_;
  FatTable fat_;
  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::wstring label_;
  uint64_t fsInfoOffset_ = 0;  // device offset of FSInfo (FAT32), 0 when absent or invalid
  uint64_t freeClusters_ = 0;
  // Bit i of word i / 64 is set while cluster i + 2 is in use (its FAT entry is not free, or the image
  // does not hold it), so that ReadBitmap copies words instead of decoding entries. Every change of a
  // FAT entry between free and not free updates it (MarkClusters).
  std::vector<uint64_t> used_;
  void MarkClusters(uint32_t firstCluster, uint32_t count, bool used);
  // Listed children by folder and folded long or short name (IndexKey), so a lookup does not scan.
  std::unordered_map<std::wstring, NodeId> nameIndex_;
  static std::wstring IndexKey(NodeId directory, const std::wstring& folded);
  std::shared_ptr<MoveSession> moves_;  // fat_move.cpp

 private:
  friend class VolumeReader;
  friend class MoveRequest;
};

// Case folding used for names (the same rule for lookups and duplicate checks).
wchar_t FoldNameUnit(wchar_t unit);
std::wstring FoldName(const std::wstring& name);

}  // namespace posix::fat
