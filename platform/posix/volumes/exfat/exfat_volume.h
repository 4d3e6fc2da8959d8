// SPDX-License-Identifier: GPL-2.0-or-later
// An exFAT volume on a BlockDevice, read and validated completely at open.
//
// For the code that moves clusters (exfat_move.cpp): the layout (Geometry), the FAT and the
// allocation bitmap as they are on the volume, every node's runs and the device offset of each
// entry of its entry set are kept here. Every write goes through device_ (BlockDevice::Write and
// Flush), where fault harnesses attach.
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

namespace posix::exfat {

// Every message and Windows error code of the provider, in one table (ExfatMessageTable below).
enum class ExfatMessage : int {
  // The boot region: the source cannot be mounted at all.
  NoBootRegion,
  NoValidBootRegion,
  // Why a boot region is not valid (the text that NoValidBootRegion and MainBootRegionBad carry).
  BadSignature,
  BadBootChecksum,
  BadSectorShift,
  BadClusterShift,
  BadFatCount,
  BadRevision,
  FatOutsideVolume,
  FatTooSmall,
  HeapPastVolume,
  BadRootCluster,
  // Damage found by the walk (or by the boot region check): the volume is mounted read-only.
  MainBootRegionBad,
  VolumeDirty,
  TwoFats,
  Truncated,
  NoBitmap,
  BitmapTooSmall,
  NoUpcase,
  BadUpcase,
  ChainOutside,
  ChainBeyondImage,
  ChainBad,
  ChainLoops,
  CrossLinked,
  ChainShort,
  ChainPastSize,
  NotAllocated,
  SizeWithoutClusters,
  ClustersWithoutSize,
  ValidPastSize,
  BadDirectorySize,
  SetCutShort,
  BadSetChecksum,
  NameTooLong,
  BadNameHash,
  StrayEntry,
  UnknownCriticalEntry,
  DirectoryLoop,
  DirectoryUnreadable,
  BadName,
  MoreProblems,
  // Requests.
  ReadOnlyVolume,
  NoSuchNode,
  NotADirectory,
  NameNotFound,
  PastEnd,
  ReadFailed,
  // Moves (exfat_move.cpp).
  MoveRoot,
  MoveMetafile,
  MoveNothing,
  MoveOutsideItem,
  MoveOutsideVolume,
  MoveTargetInUse,
  MoveEntryChanged,
  MoveNoRoomForSet,
  MoveBitmapChanged,
  Count
};

struct ExfatMessageEntry {
  ExfatMessage Id;
  uint32_t Error;      // Windows error code answered with it
  const char* Format;  // printf format; paths are UTF-8, relative to the volume root ("\DIR\A.TXT")
};

inline constexpr ExfatMessageEntry ExfatMessageTable[] = {
    {ExfatMessage::NoBootRegion, ERROR_UNRECOGNIZED_VOLUME, "the boot region cannot be read"},
    {ExfatMessage::NoValidBootRegion, ERROR_UNRECOGNIZED_VOLUME, "neither boot region is valid: %s"},
    {ExfatMessage::BadSignature, ERROR_UNRECOGNIZED_VOLUME, "a boot sector lacks its signature"},
    {ExfatMessage::BadBootChecksum, ERROR_UNRECOGNIZED_VOLUME, "the boot checksum does not match"},
    {ExfatMessage::BadSectorShift, ERROR_UNRECOGNIZED_VOLUME, "bytes per sector shift is %u; it must be 9 to 12"},
    {ExfatMessage::BadClusterShift, ERROR_UNRECOGNIZED_VOLUME,
     "sectors per cluster shift is %u; a cluster may hold at most 32 MiB"},
    {ExfatMessage::BadFatCount, ERROR_UNRECOGNIZED_VOLUME, "the number of FATs is %u; it must be 1 or 2"},
    {ExfatMessage::BadRevision, ERROR_UNRECOGNIZED_VOLUME, "file system revision %u.%02u is not 1.x"},
    {ExfatMessage::FatOutsideVolume, ERROR_UNRECOGNIZED_VOLUME,
     "the FAT (sectors %llu to %llu) does not lie between the boot regions and the cluster heap"},
    {ExfatMessage::FatTooSmall, ERROR_UNRECOGNIZED_VOLUME, "a FAT of %u sectors cannot hold %u clusters"},
    {ExfatMessage::HeapPastVolume, ERROR_UNRECOGNIZED_VOLUME,
     "the cluster heap ends at sector %llu, past the end of the volume at sector %llu"},
    {ExfatMessage::BadRootCluster, ERROR_UNRECOGNIZED_VOLUME,
     "the root directory starts at cluster %u, outside the volume"},
    {ExfatMessage::MainBootRegionBad, ERROR_FILE_CORRUPT,
     "the main boot region is damaged (%s); the backup boot region was used"},
    {ExfatMessage::VolumeDirty, ERROR_FILE_CORRUPT, "the volume is marked dirty: it was not cleanly unmounted"},
    {ExfatMessage::TwoFats, ERROR_FILE_CORRUPT,
     "the volume has two FATs and allocation bitmaps, which are read but never changed"},
    {ExfatMessage::Truncated, ERROR_FILE_CORRUPT,
     "the image is truncated: the volume needs %llu bytes, the image holds %llu"},
    {ExfatMessage::NoBitmap, ERROR_FILE_CORRUPT, "the root directory holds no allocation bitmap"},
    {ExfatMessage::BitmapTooSmall, ERROR_FILE_CORRUPT, "the allocation bitmap holds %llu bytes; %u clusters need %llu"},
    {ExfatMessage::NoUpcase, ERROR_FILE_CORRUPT, "the root directory holds no up-case table"},
    {ExfatMessage::BadUpcase, ERROR_FILE_CORRUPT, "the up-case table is damaged (%s)"},
    {ExfatMessage::ChainOutside, ERROR_FILE_CORRUPT,
     "'%s': its cluster chain points to cluster %u, outside the volume"},
    {ExfatMessage::ChainBeyondImage, ERROR_FILE_CORRUPT,
     "'%s': its clusters reach cluster %u, beyond the end of the image"},
    {ExfatMessage::ChainBad, ERROR_FILE_CORRUPT,
     "'%s': its cluster chain runs into the FAT value 0x%08X at cluster %u"},
    {ExfatMessage::ChainLoops, ERROR_FILE_CORRUPT, "'%s': its cluster chain loops back to cluster %u"},
    {ExfatMessage::CrossLinked, ERROR_FILE_CORRUPT, "'%s' and '%s' are cross-linked at cluster %u"},
    {ExfatMessage::ChainShort, ERROR_FILE_CORRUPT,
     "'%s': its cluster chain of %llu clusters is shorter than its size of %llu bytes"},
    {ExfatMessage::ChainPastSize, ERROR_FILE_CORRUPT, "'%s': its cluster chain runs past its size of %llu bytes"},
    {ExfatMessage::NotAllocated, ERROR_FILE_CORRUPT, "'%s': its cluster %u is marked free in the allocation bitmap"},
    {ExfatMessage::SizeWithoutClusters, ERROR_FILE_CORRUPT, "'%s': it has a size of %llu bytes but no clusters"},
    {ExfatMessage::ClustersWithoutSize, ERROR_FILE_CORRUPT, "'%s': it has size 0 but starts at cluster %u"},
    {ExfatMessage::ValidPastSize, ERROR_FILE_CORRUPT,
     "'%s': its valid data length of %llu bytes exceeds its size of %llu bytes"},
    {ExfatMessage::BadDirectorySize, ERROR_FILE_CORRUPT,
     "'%s': the folder's size of %llu bytes is not a whole number of clusters up to 256 MiB"},
    {ExfatMessage::SetCutShort, ERROR_FILE_CORRUPT, "'%s': an entry set at byte %llu is cut short"},
    {ExfatMessage::BadSetChecksum, ERROR_FILE_CORRUPT, "'%s': the checksum of its entry set does not match"},
    {ExfatMessage::NameTooLong, ERROR_FILE_CORRUPT,
     "'%s': a name of %u characters is longer than its %u name entries hold"},
    {ExfatMessage::BadNameHash, ERROR_FILE_CORRUPT, "'%s': the hash of its name does not match"},
    {ExfatMessage::StrayEntry, ERROR_FILE_CORRUPT,
     "'%s': a directory entry of type 0x%02X at byte %llu belongs to no entry set"},
    {ExfatMessage::UnknownCriticalEntry, ERROR_FILE_CORRUPT,
     "'%s': a critical directory entry of unknown type 0x%02X at byte %llu"},
    {ExfatMessage::DirectoryLoop, ERROR_FILE_CORRUPT, "'%s': the folder contains itself (a directory loop via '%s')"},
    {ExfatMessage::DirectoryUnreadable, ERROR_FILE_CORRUPT, "'%s': the folder cannot be read"},
    {ExfatMessage::BadName, ERROR_FILE_CORRUPT, "'%s': the name holds a character Windows does not allow in names"},
    {ExfatMessage::MoreProblems, ERROR_FILE_CORRUPT, "%llu more problems"},
    {ExfatMessage::ReadOnlyVolume, ERROR_WRITE_PROTECT, "the volume is read-only"},
    {ExfatMessage::NoSuchNode, ERROR_INVALID_HANDLE, "no such item"},
    {ExfatMessage::NotADirectory, ERROR_DIRECTORY, "not a folder"},
    {ExfatMessage::NameNotFound, ERROR_FILE_NOT_FOUND, "no such name"},
    {ExfatMessage::PastEnd, ERROR_HANDLE_EOF, "past the end of the item"},
    {ExfatMessage::ReadFailed, ERROR_READ_FAULT, "the volume cannot be read"},
    {ExfatMessage::MoveRoot, ERROR_ACCESS_DENIED, "the root folder cannot be moved"},
    {ExfatMessage::MoveMetafile, ERROR_ACCESS_DENIED, "the allocation bitmap and the up-case table are never moved"},
    {ExfatMessage::MoveNothing, ERROR_INVALID_PARAMETER, "no clusters to move"},
    {ExfatMessage::MoveOutsideItem, ERROR_INVALID_PARAMETER, "the clusters to move lie outside the item"},
    {ExfatMessage::MoveOutsideVolume, ERROR_INVALID_PARAMETER, "the target clusters lie outside the volume"},
    {ExfatMessage::MoveTargetInUse, ERROR_ACCESS_DENIED, "a target cluster is in use"},
    {ExfatMessage::MoveEntryChanged, ERROR_FILE_CORRUPT, "the item's entry set is no longer what was read"},
    {ExfatMessage::MoveNoRoomForSet, ERROR_ACCESS_DENIED,
     "the item's entry set crosses a sector and its folder has no free entries to rewrite it safely"},
    {ExfatMessage::MoveBitmapChanged, ERROR_FILE_CORRUPT,
     "the allocation bitmap on the volume no longer holds what was read: another program changed it"},
};
static_assert(sizeof(ExfatMessageTable) / sizeof(ExfatMessageTable[0]) == static_cast<size_t>(ExfatMessage::Count));

constexpr uint32_t ErrorOf(ExfatMessage id) { return ExfatMessageTable[static_cast<int>(id)].Error; }
std::string FormatExfatMessage(ExfatMessage id, ...);

struct MoveSession;  // exfat_move.cpp

// Values of the boot sector and what follows from them. Offsets are bytes on the device.
struct Geometry {
  uint32_t BytesPerSector = 0;
  uint32_t SectorsPerCluster = 0;
  uint32_t BytesPerCluster = 0;
  uint64_t VolumeSectors = 0;
  uint64_t FatOffset = 0;  // the first FAT
  uint64_t FatBytes = 0;
  uint64_t HeapOffset = 0;
  uint32_t ClusterCount = 0;  // clusters 2 .. ClusterCount + 1
  uint32_t RootCluster = 0;
  uint32_t SerialNumber = 0;
  uint32_t FatCount = 1;
  uint64_t BootOffset = 0;  // the boot sector in use: 0, or the backup's at sector 12
  uint64_t ClusterOffset(uint32_t cluster) const { return HeapOffset + uint64_t(cluster - 2) * BytesPerCluster; }
  uint64_t VolumeBytes() const { return VolumeSectors * BytesPerSector; }
};

using posix::ClusterRun;

enum class NodeKind : uint8_t { Root, File, Directory, Bitmap, Upcase };

struct Node {
  NodeId Parent = 0;
  NodeKind Kind = NodeKind::File;
  NodeInfo Info;
  bool Listed = true;  // false: a bad or repeated name, hidden from the namespace
  bool NoFatChain = false;
  uint32_t FirstCluster = 0;
  uint64_t DataLength = 0;
  uint64_t ClusterTotal = 0;  // clusters over all runs
  std::vector<ClusterRun> Runs;
  std::vector<uint64_t> Entries;  // device offset of each entry of the set, File entry first
  std::vector<NodeId> Children;   // on-disk order, listed ones only
  std::wstring Path;              // from the root, "\DIR\NAME"
  bool IsDirectory() const { return Kind == NodeKind::Root || Kind == NodeKind::Directory; }
};

// True when a boot sector names exFAT at byte 3, whatever else it holds.
bool IsExfatBootSector(const uint8_t* bootSector);
// Opens a recognized volume for the table of volume kinds.
OpenedVolume OpenExfatVolume(std::shared_ptr<BlockDevice> device);

// The checksums and hash of the exFAT format.
uint32_t BootChecksum(const uint8_t* sectors, uint32_t bytesPerSector);  // over the 11 sectors
uint16_t EntrySetChecksum(const uint8_t* entries, size_t count);
uint16_t NameHash(const std::u16string& upcased);

class ExfatVolume : public VolumeProvider {
 public:
  // Reads and validates the whole volume. Null with *error (one line) when no boot region is a
  // usable exFAT volume. Damage found beyond it goes to *problems and makes the volume read-only.
  static std::shared_ptr<ExfatVolume> Open(std::shared_ptr<BlockDevice> device, std::vector<std::string>* problems,
                                           std::string* error);

  uint64_t TotalClusters() const override { return geometry_.ClusterCount; }
  uint32_t BytesPerSector() const override { return geometry_.BytesPerSector; }
  uint32_t BytesPerCluster() const override { return geometry_.BytesPerCluster; }
  uint64_t FreeClusters() override { return freeClusters_; }
  bool IsReadOnly() const override { return device_->IsReadOnly(); }
  std::wstring FileSystemName() const override { return L"exFAT"; }
  std::wstring VolumeLabel() const override { return label_; }
  uint32_t SerialNumber() const override { return geometry_.SerialNumber; }
  DWORD ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) override;
  NodeId Root() const override { return 0; }
  DWORD Lookup(NodeId directory, const std::wstring& name, NodeId* out) override;
  DWORD List(NodeId directory, std::vector<DirEntry>* out) override;
  DWORD Info(NodeId node, NodeInfo* out) override;
  DWORD LookupHidden(const std::wstring& path, NodeId* out) override;
  DWORD Extents(NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out, uint64_t* firstVcn,
                bool* more) override;
  DWORD Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) override;  // exfat_move.cpp
  DWORD Flush() override { return device_->Flush(); }
  std::string ReadOnlyReason() const override { return device_->ReadOnlyReason(); }
  // exfat_move.cpp: a clean end of the moves clears the dirty flag that they set; the close does it too.
  DWORD EndSession();
  ~ExfatVolume() override;

  const Geometry& Layout() const { return geometry_; }
  const std::vector<Node>& Nodes() const { return nodes_; }
  bool ClusterAllocated(uint32_t cluster) const {
    const uint32_t i = cluster - 2;
    return (bitmap_[i / 8] >> (i % 8)) & 1;
  }
  uint32_t FatEntry(uint32_t cluster) const;
  std::wstring Upcase(const std::wstring& name) const;

 protected:
  explicit ExfatVolume(std::shared_ptr<BlockDevice> device) : device_(std::move(device)) {}

  std::shared_ptr<BlockDevice> device_;
  Geometry geometry_;
  std::vector<uint8_t> fat_;      // the first FAT's bytes, as on the volume
  std::vector<uint8_t> bitmap_;   // the allocation bitmap's bytes, as on the volume
  std::vector<uint16_t> upcase_;  // 65536 units once read; empty: ASCII folding only
  std::wstring label_;
  uint64_t freeClusters_ = 0;
  uint64_t leakedClusters_ = 0;  // marked in use but held by no item (what a crash can leave)
  std::vector<Node> nodes_;      // nodes_[0] is the root
  NodeId bitmapNode_ = 0, upcaseNode_ = 0;
  std::vector<ClusterRun> heldElsewhere_;  // clusters of vendor and other benign entries
  std::unordered_map<std::wstring, NodeId> nameIndex_;
  static std::wstring IndexKey(NodeId directory, const std::wstring& upcased);
  std::shared_ptr<MoveSession> moves_;  // exfat_move.cpp
  void SetFatEntry(uint32_t cluster, uint32_t value);
  // exfat_move.cpp: before a move writes, no other program changed the image, and the bitmap sectors
  // of the target still hold what this process keeps of them; otherwise the volume turns read-only
  // and ERROR_FILE_CORRUPT is answered.
  DWORD RecheckUnchanged();
  DWORD RecheckBitmap(uint32_t firstCluster, uint32_t count);
  DWORD StopWriting(const std::string& why);
  void MarkClusters(uint32_t firstCluster, uint32_t count, bool used);

 private:
  friend class VolumeReader;
  friend class MoveRequest;
};

}  // namespace posix::exfat
