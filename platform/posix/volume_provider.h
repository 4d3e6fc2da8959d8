// SPDX-License-Identifier: GPL-2.0-or-later
// What the POSIX layer needs of a volume: geometry, allocation bitmap, namespace, extents, moves.
// Implemented by the memory volume (tests, benchmarks, faults) and the FAT volume (real images).
// Names are UTF-16 units in wchar_t; errors are Windows error codes (0 = success).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_api.h"

namespace posix {

using NodeId = uint64_t;

struct NodeInfo {
  std::wstring LongName;   // as stored; UTF-16 units, lone surrogates kept
  std::wstring ShortName;  // 8.3 alias, empty when there is none
  DWORD Attributes = 0;    // FILE_ATTRIBUTE_*
  uint64_t Size = 0;
  FILETIME CreationTime{};
  FILETIME LastAccessTime{};
  FILETIME LastWriteTime{};
};

struct DirEntry {
  NodeId Node = 0;
  NodeInfo Info;
};

struct ExtentRun {
  uint64_t NextVcn = 0;
  int64_t Lcn = -1;  // -1: virtual run
};

class VolumeProvider {
 public:
  virtual ~VolumeProvider() = default;

  // Geometry and identity.
  virtual uint64_t TotalClusters() const = 0;
  virtual uint32_t BytesPerSector() const = 0;
  virtual uint32_t BytesPerCluster() const = 0;
  virtual uint64_t FreeClusters() = 0;
  virtual bool IsReadOnly() const = 0;  // FILE_READ_ONLY_VOLUME
  // Why a volume that was writable stopped being so during the run (a failed write), else empty.
  virtual std::string ReadOnlyReason() const { return std::string(); }
  virtual bool IsMounted() const { return true; }
  virtual std::wstring FileSystemName() const = 0;  // "FAT32", "NTFS", ...
  virtual std::wstring VolumeLabel() const { return std::wstring(); }
  virtual uint32_t SerialNumber() const { return 0; }

  // Allocation bitmap of clusters [start, start + *count), one bit per cluster, lowest cluster in the
  // lowest bit; start is a multiple of 8, out has room for (*count + 7) / 8 bytes. A provider may
  // supply fewer clusters than asked (answers cut into chunks) and sets *count to what it supplied.
  virtual DWORD ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) = 0;

  // NTFS layout; a volume without NTFS data answers an error.
  virtual DWORD NtfsVolumeData(NTFS_VOLUME_DATA_BUFFER* out) {
    (void)out;
    return ERROR_INVALID_FUNCTION;
  }

  // Namespace. Lookup matches a long or a short name without regard to case, as Windows does.
  virtual NodeId Root() const = 0;
  virtual DWORD Lookup(NodeId directory, const std::wstring& name, NodeId* out) = 0;
  virtual DWORD List(NodeId directory, std::vector<DirEntry>* out) = 0;  // on-disk order, no "." or ".."
  virtual DWORD Info(NodeId node, NodeInfo* out) = 0;
  // Items that exist but cannot be opened (fault injection) answer their error here.
  virtual DWORD CheckOpen(NodeId node, DWORD access, DWORD flags) {
    (void)node, (void)access, (void)flags;
    return 0;
  }
  // Names that open but are not listed (NTFS metafiles in a fixture). path is below the root, its
  // parts joined by backslashes, without a leading one: "$Mft", "$Extend\$UsnJrnl".
  virtual DWORD LookupHidden(const std::wstring& path, NodeId* out) {
    (void)path, (void)out;
    return ERROR_FILE_NOT_FOUND;
  }

  // Extents from startVcn: at most maxRuns runs, beginning with the run that holds startVcn.
  // *firstVcn receives the Vcn where the first returned run begins; *more is set when runs remain.
  // ERROR_HANDLE_EOF when startVcn lies at or past the end (also for an item without clusters).
  virtual DWORD Extents(NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out, uint64_t* firstVcn,
                        bool* more) = 0;

  // Moves clusters [vcn, vcn + count) of node to [lcn, lcn + count). ERROR_WRITE_PROTECT on a
  // read-only volume.
  virtual DWORD Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) = 0;
  virtual DWORD Flush() { return 0; }
};

}  // namespace posix
