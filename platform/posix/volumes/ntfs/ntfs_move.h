// SPDX-License-Identifier: GPL-2.0-or-later
// Moves on an NTFS volume (FSCTL_MOVE_FILE), written by the provider itself on the block device:
// libntfs-3g stays mounted read-only and never writes. One move: copy the clusters, flush, journal the
// item's MFT record outside the volume, mark the target in $Bitmap, flush, switch the record's mapping
// pairs, flush, free the old clusters, flush (docs/crash-safety.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/block_device.h"
#include "platform/posix/volumes/ntfs/ntfs_journal.h"
#include "platform/posix/volumes/ntfs/ntfs_record.h"

namespace posix::ntfs {

// What the writer needs to know of the volume, read at the open.
struct WriterLayout {
  uint32_t BytesPerSector = 0, BytesPerCluster = 0, BytesPerRecord = 0;
  uint64_t TotalClusters = 0;
  std::vector<MetafileRun> Mft, Mirror, Bitmap;  // the data of $MFT, $MFTMirr, $Bitmap
  uint32_t MirrorRecords = 0;                    // records that $MFTMirr repeats
  VolumeKey Key;
  uint64_t MftRecords = 0;  // records in $MFT's valid data
};

class NtfsWriter {
 public:
  // bitmap: the volume's $Bitmap as the provider keeps it; moves keep it up to date.
  NtfsWriter(std::shared_ptr<BlockDevice> device, WriterLayout layout, std::vector<uint8_t>* bitmap);
  ~NtfsWriter();

  // Moves the real clusters of [vcn, vcn + count) of a file's unnamed $DATA or a folder's $I30
  // allocation to [lcn, ...), packed in VCN order; holes stay holes. On success *runs holds the
  // attribute's runs afterwards. 0 or a Windows error code; nothing is written when it refuses.
  uint32_t Move(uint64_t record, bool folder, uint64_t vcn, uint64_t lcn, uint32_t count, std::vector<MappedRun>* runs);
  // Clears the dirty flag that the first move set and removes the journal. Also run at destruction.
  uint32_t EndSession();

 private:
  uint32_t StartSession();
  uint32_t Fail(uint32_t error);
  uint32_t StopWriting(const std::string& why, uint32_t error);
  bool RecordPlace(uint64_t record, std::vector<DevicePiece>* pieces) const;
  bool BelowMetafolder(uint64_t folder);

  std::shared_ptr<BlockDevice> device_;
  WriterLayout layout_;
  std::vector<uint8_t>* bitmap_;
  bool started_ = false;
  Journal journal_;
  std::vector<uint8_t> buffer_;
  std::unordered_map<uint64_t, bool> metafolders_;  // folder record: whether it is or lies below a metafile
};

}  // namespace posix::ntfs
