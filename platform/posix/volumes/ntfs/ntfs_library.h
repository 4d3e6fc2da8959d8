// SPDX-License-Identifier: GPL-2.0-or-later
// What the NTFS provider reads through libntfs-3g, in plain types: the library's headers and the
// layer's Win32 subset name the same things (BOOL, TRUE, ACCESS_MASK), so only ntfs_library.cpp sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/block_device.h"
#include "platform/posix/volumes/ntfs/ntfs_journal.h"

namespace posix::ntfs {

struct NtfsLayout {
  uint32_t BytesPerSector = 0, BytesPerCluster = 0, BytesPerRecord = 0;
  uint64_t TotalClusters = 0;
  int64_t MftStart = 0, MirrorStart = 0, ZoneStart = 0, ZoneEnd = 0;
  int64_t MftValidLength = 0;
  uint64_t Serial = 0;
  std::u16string Label;
  bool Dirty = false;
  // Where $MFT, $MFTMirr and $Bitmap lie, for the code that writes (ntfs_move.cpp).
  std::vector<MetafileRun> MftRuns, MirrorRuns, BitmapRuns;
  uint32_t MirrorRecords = 0;
};

struct NtfsItem {
  uint64_t Record = 0;             // the MFT record; several items share one when a file has hard links
  std::u16string Name, ShortName;  // ShortName empty when there is none
  uint32_t Flags = 0;              // the standard information's file attribute flags
  bool Folder = false;
  uint64_t Size = 0;
  uint64_t Created = 0, Accessed = 0, Written = 0;  // 100 ns since 1601
  std::vector<uint64_t> Children;                   // items (keys of the tree), in index order
  // Metafiles ($MFT, $Bitmap, $Extend\$Quota...): found by name but never listed, as Windows does.
  std::vector<uint64_t> HiddenChildren;
};

struct NtfsRun {
  uint64_t NextVcn = 0;
  int64_t Lcn = -1;  // -1: a hole
};

enum class OpenFailure { None, CannotMount, Hibernated, LogFileUnclean, Unreadable };

class NtfsLibrary {
 public:
  // Mounts read-only. Null with *failure and *why (the system's reason) when the volume cannot be used.
  static std::unique_ptr<NtfsLibrary> Open(std::shared_ptr<BlockDevice> device, OpenFailure* failure, std::string* why);
  ~NtfsLibrary();

  const NtfsLayout& Layout() const { return layout_; }
  const std::vector<uint8_t>& Bitmap() const { return bitmap_; }  // $Bitmap, as on the volume
  std::vector<uint8_t>* MutableBitmap() { return &bitmap_; }      // kept so by the moves
  static constexpr uint64_t kRootRecord = 5;
  // Every item below the root, keyed by its record; a hard-linked file is an item under each of its
  // names, the first keyed by its record and the others by LinkKey().
  // False with *why naming the record that cannot be read.
  bool ReadTree(std::unordered_map<uint64_t, NtfsItem>* items, std::string* why);
  // The key of a file's name after its first: a record number holds 48 bits.
  static uint64_t LinkKey(uint64_t record, uint64_t link) { return record | link << 48; }
  // A file's unnamed $DATA or a folder's $I30 allocation; empty when resident. False when unreadable.
  bool ReadRuns(uint64_t record, bool folder, std::vector<NtfsRun>* runs);
  char16_t Upcase(char16_t unit) const;

  struct State;  // the library's volume and our device under it (ntfs_library.cpp)

 private:
  explicit NtfsLibrary(std::unique_ptr<State> state);
  bool ReadItem(uint64_t record, NtfsItem* item);
  std::unique_ptr<State> state_;
  NtfsLayout layout_;
  std::vector<uint8_t> bitmap_;
};

}  // namespace posix::ntfs
