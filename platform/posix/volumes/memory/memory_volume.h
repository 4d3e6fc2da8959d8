// SPDX-License-Identifier: GPL-2.0-or-later
// The memory volume: a volume described by a short text fixture, for tests, benchmarks and faults.
// The fixture format is described in docs/memory-volume.md.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/volume_provider.h"

namespace posix {

// A fault that applies to a number of requests: Remaining == 0 is off, Forever applies to all.
struct CountedFault {
  static constexpr uint32_t Forever = UINT32_MAX;
  DWORD Code = 0;  // the error answered (error faults only)
  uint32_t Remaining = 0;

  bool Active() const { return Remaining != 0; }
  void Use() {
    if (Remaining != Forever && Remaining != 0) Remaining--;
  }
};

// Faults of one item (also used for the whole volume's moves).
struct MemoryItemFaults {
  DWORD OpenError = 0;     // every open of the item fails with this code
  DWORD ExtentsError = 0;  // every retrieval-pointer request fails with this code
  CountedFault MoveError;  // moves fail with Code
  CountedFault Split;      // moves land in two pieces
  CountedFault Elsewhere;  // moves land in one piece, but not at the target
};

// One move request as the volume saw it, with its answer.
struct MemoryMoveRecord {
  NodeId Node = 0;
  uint64_t Vcn = 0;
  uint64_t Lcn = 0;
  uint32_t Count = 0;
  DWORD Result = 0;
};

// An item to add to a memory volume. The name comes from the path.
struct MemoryItem {
  std::wstring Path;       // below the root, components separated by backslashes
  bool Directory = false;  // also sets FILE_ATTRIBUTE_DIRECTORY
  bool Metafile = false;   // opens by its whole path but is never listed
  NodeInfo Info;           // ShortName, Attributes, Size and times; LongName is ignored
  bool SizeGiven = false;  // else a file's size is its real clusters in bytes
  std::vector<ExtentRun> Runs;
  MemoryItemFaults Faults;
};

class MemoryVolume : public VolumeProvider {
 public:
  MemoryVolume(uint64_t clusters, uint32_t bytesPerSector, uint32_t bytesPerCluster);

  // ---- Building (before the volume is in use) ----
  void SetFileSystemName(const std::wstring& name) { fileSystem_ = name; }
  void SetLabel(const std::wstring& label) { label_ = label; }
  void SetSerialNumber(uint32_t serial) { serial_ = serial; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  void SetMounted(bool mounted) { mounted_ = mounted; }
  // NTFS data; TotalClusters, FreeClusters and BytesPerSector are filled in at each request.
  void SetNtfsData(const NTFS_VOLUME_DATA_BUFFER& data) {
    ntfs_ = data;
    hasNtfs_ = true;
  }
  // Marks clusters [begin, end) in use without an owner. False when the range leaves the volume.
  bool MarkUsed(uint64_t begin, uint64_t end);
  // Adds an item; parent directories that do not exist yet are created without extents.
  // False with a reason in *error for a bad name, a duplicate, or extents that leave the volume or
  // overlap another item's.
  bool AddItem(const MemoryItem& item, std::string* error, NodeId* added = nullptr);

  // ---- Faults and behaviour, changeable at any time ----
  void SetBitmapError(DWORD code, uint32_t afterReads = 0);  // reads after the first afterReads fail
  void SetBitmapChunk(uint64_t clusters);                    // answers of at most this many (rounded up to 8)
  void SetExtentBatch(size_t runs);                          // runs per retrieval-pointer answer; 0: as many as asked
  void SetDelay(uint32_t milliseconds);  // a pause before every bitmap, extent, listing and move request
  void SetVolumeMoveFaults(const MemoryItemFaults& faults);  // applies to every item's moves
  bool SetItemFaults(const std::wstring& path, const MemoryItemFaults& faults);

  // ---- Inspection ----
  NodeId Find(const std::wstring& path) const;  // 0 when missing; metafiles too
  std::vector<ExtentRun> RunsOf(NodeId node) const;
  std::vector<ExtentRun> RunsOf(const std::wstring& path) const { return RunsOf(Find(path)); }
  // The runs as fixture text, e.g. "100+30,virtual:10,200+5"; "" for none, "?" for no such item.
  std::string RunsText(const std::wstring& path) const;
  bool IsUsed(uint64_t lcn) const;
  uint64_t UsedIn(uint64_t begin, uint64_t end) const;  // clusters in use in [begin, end)
  std::vector<MemoryMoveRecord> Moves() const;
  uint32_t BitmapReads() const;
  uint32_t ExtentReads() const;

  // ---- VolumeProvider ----
  uint64_t TotalClusters() const override { return clusters_; }
  uint32_t BytesPerSector() const override { return bytesPerSector_; }
  uint32_t BytesPerCluster() const override { return bytesPerCluster_; }
  uint64_t FreeClusters() override;
  bool IsReadOnly() const override { return readOnly_; }
  bool IsMounted() const override { return mounted_; }
  std::wstring FileSystemName() const override { return fileSystem_; }
  std::wstring VolumeLabel() const override { return label_; }
  uint32_t SerialNumber() const override { return serial_; }
  DWORD ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) override;
  DWORD NtfsVolumeData(NTFS_VOLUME_DATA_BUFFER* out) override;
  NodeId Root() const override { return RootNode; }
  DWORD Lookup(NodeId directory, const std::wstring& name, NodeId* out) override;
  DWORD List(NodeId directory, std::vector<DirEntry>* out) override;
  DWORD Info(NodeId node, NodeInfo* out) override;
  DWORD CheckOpen(NodeId node, DWORD access, DWORD flags) override;
  DWORD LookupHidden(const std::wstring& path, NodeId* out) override;
  DWORD Extents(NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out, uint64_t* firstVcn,
                bool* more) override;
  DWORD Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) override;

  static constexpr NodeId RootNode = 1;

 private:
  struct Node {
    NodeInfo Info;
    NodeId Parent = 0;
    bool Implicit = false;  // a parent created for a deeper path, not yet given by its own line
    std::vector<ExtentRun> Runs;
    std::vector<NodeId> Children;  // in the order they were added
    MemoryItemFaults Faults;
  };

  static uint64_t ChildKey(NodeId parent, const std::wstring& name);
  bool Valid(NodeId node) const { return node >= RootNode && node < nodes_.size(); }
  NodeId FindLocked(const std::wstring& path) const;
  NodeId ChildLocked(NodeId parent, const std::wstring& name) const;
  void Pause() const;
  void SetRange(uint64_t begin, uint64_t end, bool used);
  bool RangeFree(uint64_t begin, uint64_t end) const;
  uint64_t NextFree(uint64_t from) const;  // clusters_ when none
  uint64_t NextUsed(uint64_t from) const;  // clusters_ when none
  // The first free run of length clusters whose start lies outside [avoidBegin, avoidEnd) and
  // that does not overlap it; false when there is none.
  bool FindFreeRun(uint64_t length, uint64_t avoidBegin, uint64_t avoidEnd, uint64_t* start) const;
  DWORD MoveLocked(Node& node, uint64_t vcn, uint64_t lcn, uint32_t count);

  uint64_t clusters_;
  uint32_t bytesPerSector_;
  uint32_t bytesPerCluster_;
  std::wstring fileSystem_ = L"NTFS";
  std::wstring label_;
  uint32_t serial_ = 0;
  bool readOnly_ = false;
  bool mounted_ = true;
  bool hasNtfs_ = false;
  NTFS_VOLUME_DATA_BUFFER ntfs_{};

  mutable std::mutex mutex_;
  std::vector<uint64_t> words_;  // allocation bitmap, lowest cluster in the lowest bit
  std::vector<uint64_t> owned_;  // clusters that belong to an item (overlap checks while building)
  uint64_t used_ = 0;
  std::vector<Node> nodes_;                          // [0] unused, [1] the root
  std::unordered_multimap<uint64_t, NodeId> names_;  // ChildKey of long and short names
  std::unordered_map<std::wstring, NodeId> hidden_;  // folded paths of metafiles

  DWORD bitmapError_ = 0;
  uint32_t bitmapErrorAfter_ = 0;
  uint64_t bitmapChunk_ = 0;
  size_t extentBatch_ = 0;
  uint32_t delayMs_ = 0;
  MemoryItemFaults volumeFaults_;
  uint32_t bitmapReads_ = 0;
  uint32_t extentReads_ = 0;
  std::vector<MemoryMoveRecord> moves_;
};

// Builds a memory volume from fixture text. Returns null with one line in *error (naming the fixture
// line) when the text is malformed.
std::shared_ptr<MemoryVolume> BuildMemoryVolume(const std::string& text, std::string* error);
std::shared_ptr<VolumeProvider> ParseMemoryVolume(const std::string& text, std::string* error);

// The same from a fixture file on the host (the "memory:PATH" source of VANTRELO_DRIVES).
std::shared_ptr<VolumeProvider> LoadMemoryVolume(const std::string& hostPath, std::string* error);

}  // namespace posix
