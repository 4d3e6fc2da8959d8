// SPDX-License-Identifier: GPL-2.0-or-later
// The NTFS provider's journal: what an unfinished move session may have left on the volume, kept in a
// file outside it, and putting the volume back from it at the next open, before libntfs-3g sees it.
//
// A move rewrites one MFT record (the item's), and a session rewrites $Volume's record in $MFT and
// $MFTMirr for the dirty flag. A record is two or more sectors, so a crash can tear it; libntfs-3g
// then refuses the record (or, for $Volume, the whole volume). The journal holds each record's bytes
// before and after its write and the $Bitmap bits the move sets and clears; the recovery decides
// from what the records hold now (docs/crash-safety.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/block_device.h"

namespace posix::ntfs {

// Where a stretch of a metafile's bytes lies on the volume.
struct DevicePiece {
  uint64_t Offset = 0;  // from the volume's first byte
  uint32_t Length = 0;
};

// A metafile's data: runs of clusters in VCN order.
struct MetafileRun {
  uint64_t Vcn = 0, Length = 0;
  int64_t Lcn = -1;
};

// The pieces that hold bytes [offset, offset + length) of a metafile; false when they lie past its runs.
bool PiecesOf(const std::vector<MetafileRun>& runs, uint32_t clusterBytes, uint64_t offset, uint64_t length,
              std::vector<DevicePiece>* out);

// One record write: where the record lies and its bytes, fix-ups applied, before and after.
struct RecordWrite {
  std::vector<DevicePiece> Pieces;
  std::vector<uint8_t> Before, After;
};

// The bits of clusters [Lcn, Lcn + Count) in $Bitmap and the sectors of $Bitmap that hold them.
struct BitmapSpan {
  uint64_t Lcn = 0, Count = 0;
  struct Sector {
    uint64_t Offset = 0;     // on the volume
    uint64_t FirstByte = 0;  // of $Bitmap that lies there
    uint32_t Length = 0;
  };
  std::vector<Sector> Sectors;
};
bool SpanOf(const std::vector<MetafileRun>& bitmapRuns, uint32_t clusterBytes, uint32_t sectorBytes, uint64_t lcn,
            uint64_t count, BitmapSpan* out);

// What names the volume whatever path it is opened by: the boot sector's serial number, size and MFT place.
struct VolumeKey {
  uint64_t Serial = 0, Sectors = 0, MftLcn = 0;
  bool operator==(const VolumeKey&) const = default;
};
bool ReadVolumeKey(BlockDevice& device, VolumeKey* out);

// Where the MFT's records lie, for the recovery's look at which clusters are held.
struct MftPlace {
  std::vector<MetafileRun> Runs;
  uint32_t ClusterBytes = 0, RecordBytes = 0;
  uint64_t Records = 0;
};

struct Journal {
  VolumeKey Key;
  MftPlace Mft;
  std::vector<RecordWrite> Session;  // $Volume in $MFT (and $MFTMirr): Before clean, After dirty
  bool HasMove = false;              // the last move of the session, finished or not
  RecordWrite Move;
  BitmapSpan Target;
  std::vector<BitmapSpan> Old;
};

// The folder of journals: $XDG_STATE_HOME/vantrelo/ntfs-journals, else ~/.local/state/vantrelo/ntfs-journals.
std::string JournalFolder();
// The journal's file name in it, from the key alone.
std::string JournalName(const VolumeKey& key);

enum class JournalFound { None, Found, Unreadable };
JournalFound LoadJournal(const VolumeKey& key, Journal* out, std::string* why);
// Written whole to a new file, synced, renamed over the old one and the folder synced. During a dry
// run journals live in memory only: the volume's own bytes are never written then either.
bool SaveJournal(const Journal& journal, std::string* why);
bool RemoveJournal(const VolumeKey& key, std::string* why);

// The record's bytes as the device holds them now.
uint32_t ReadPieces(BlockDevice& device, const std::vector<DevicePiece>& pieces, std::vector<uint8_t>* out);
uint32_t WritePieces(BlockDevice& device, const std::vector<DevicePiece>& pieces, const std::vector<uint8_t>& bytes);
// Sets or clears the span's bits, writing only the sectors that change. *changed counts them.
uint32_t WriteBits(BlockDevice& device, const BitmapSpan& span, bool set, unsigned* changed = nullptr);
// Whether every bit of the span is clear on the device. 0 or the read's error.
uint32_t BitsClear(BlockDevice& device, const BitmapSpan& span, bool* clear);

enum class Recovery { Done, NotThisVolume, Failed };
// Puts back what the journal describes (nothing when the records hold bytes the journal never
// wrote: the volume was changed elsewhere). Clusters it would free are freed only when no record in
// use names them: one that another writer took since stays in use. *why says what went wrong.
Recovery Recover(BlockDevice& device, const Journal& journal, std::string* why);

}  // namespace posix::ntfs
