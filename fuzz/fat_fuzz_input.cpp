// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz/fat_fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "platform/posix/little_endian.h"
#include "platform/posix/partition_table.h"
#include "platform/posix/volume_kinds.h"
#include "platform/posix/volumes/fat/fat_volume.h"

namespace fatfuzz {

namespace {

// Runs the volume readers on a sparse disk image and checks that their answers agree with each
// other. The input is a little-endian sector count followed by records of a sector number and that
// sector's bytes. RunFatFuzzInput indexes the records, RunOnce looks for partitions or takes the
// source as one volume, and OpenAndWalk opens what it recognizes on a SparseDevice and passes it
// to Walk. A result of 0 means nothing was found, 1 that a write reached the device and 2 that
// answers contradict each other. EncodeSparseImage produces this input format from a full image.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

using Sectors = std::map<uint32_t, const uint8_t*>;

// Zeros except the given sectors; any write is counted and fails.
class SparseDevice : public posix::BlockDevice {
 public:
  // Keeps a reference to the map, whose pointers lead into the fuzz input, so both must outlive
  // the device. Adding base to each offset lets a partition be read as a device that starts at 0.
  SparseDevice(const Sectors& sectors, uint64_t base, uint64_t size)
      : BlockDevice(size, false), sectors_(sectors), base_(base) {}
  uint64_t Writes() const { return writes_; }

 protected:
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, length);
    const uint64_t first = base_ + offset, end = first + length;
    // The map is ordered, so the loop visits just the stored sectors that overlap the read. With
    // 512-byte sectors, a read of 4 bytes at 510 takes two bytes from the end of sector 0 and two
    // from the start of sector 1.
    for (auto it = sectors_.lower_bound(static_cast<uint32_t>(first / kSectorBytes));
         it != sectors_.end() && uint64_t(it->first) * kSectorBytes < end; ++it) {
      const uint64_t at = uint64_t(it->first) * kSectorBytes;
      const uint64_t from = std::max(at, first), to = std::min(at + kSectorBytes, end);
      std::memcpy(out + (from - first), it->second + (from - at), static_cast<size_t>(to - from));
    }
    return 0;
  }
  uint32_t WriteAt(uint64_t, const void*, size_t) override {
    ++writes_;
    return ERROR_WRITE_FAULT;
  }
  uint32_t FlushAll() override { return 0; }

 private:
  const Sectors& sectors_;
  uint64_t base_;
  uint64_t writes_ = 0;
};

// Lists, looks up and reads the extents of every item, then the bitmap; 0 when every answer is
// consistent: extents inside the volume, marked used, and no cluster in two items.
int Walk(posix::VolumeProvider& volume, FuzzStats* stats) {
  const uint64_t total = volume.TotalClusters();
  std::vector<uint8_t> bitmap((total + 7) / 8, 0);
  for (uint64_t start = 0; start < total;) {
    uint64_t count = std::min<uint64_t>(total - start, 1u << 15);
    // A count of 0 would leave start where it is and loop forever, so it is treated as an
    // inconsistency.
    if (volume.ReadBitmap(start, &count, bitmap.data() + start / 8) != 0 || count == 0) return 2;
    start += count;
  }
  // One byte per cluster, shared by all items of the volume, so a cluster claimed twice shows up
  // whichever items claim it.
  std::vector<uint8_t> owned(total, 0);
  std::vector<posix::NodeId> pending{volume.Root()};
  size_t visited = 0;
  // The cap keeps looping directories from running without end; reaching it is not reported as an
  // error.
  while (!pending.empty() && visited++ < 1000000) {
    const posix::NodeId dir = pending.back();
    pending.pop_back();
    std::vector<posix::DirEntry> entries;
    // A directory that cannot be listed is skipped, since damaged input may well cause that.
    if (volume.List(dir, &entries) != 0) continue;
    for (const posix::DirEntry& entry : entries) {
      ++stats->Items;
      posix::NodeId found = 0;
      if (volume.Lookup(dir, entry.Info.LongName, &found) != 0 || found != entry.Node) return 2;
      if (!entry.Info.ShortName.empty() && volume.Lookup(dir, entry.Info.ShortName, &found) != 0) return 2;
      posix::NodeInfo info;
      if (volume.Info(entry.Node, &info) != 0) return 2;
      uint64_t vcn = 0;
      while (true) {
        std::vector<posix::ExtentRun> runs;
        uint64_t first = 0;
        bool more = false;
        // Asking for three runs at a time makes longer items resume from vcn, which tests
        // continuation too. A failure or an empty answer just ends this item.
        if (volume.Extents(entry.Node, vcn, 3, &runs, &first, &more) != 0 || runs.empty()) break;
        if (first != vcn) return 2;
        for (const posix::ExtentRun& run : runs) {
          // Each run must advance, or the length NextVcn - vcn below would be meaningless. From
          // vcn 0, a run with NextVcn 4 and Lcn 10 covers clusters 10 to 13, and the next run
          // starts at vcn 4.
          if (run.NextVcn <= vcn || run.Lcn < 0) return 2;
          for (uint64_t lcn = uint64_t(run.Lcn); lcn < uint64_t(run.Lcn) + (run.NextVcn - vcn); ++lcn) {
            // The range test comes first because it guards the indexes into bitmap and owned.
            if (lcn >= total || !((bitmap[lcn / 8] >> (lcn % 8)) & 1) || owned[lcn]) return 2;
            owned[lcn] = 1;
          }
          vcn = run.NextVcn;
        }
        if (!more) break;
      }
      if (entry.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) pending.push_back(entry.Node);
    }
  }
  volume.FreeClusters();
  return 0;
}

int OpenAndWalk(const Sectors& sectors, uint64_t base, uint64_t size, FuzzStats* stats) {
  auto device = std::make_shared<SparseDevice>(sectors, base, size);
  // The volume kinds the image sources probe: FAT and exFAT are opened, the others only named.
  uint8_t boot[posix::kBootSectorBytes];
  if (device->Read(0, boot, sizeof boot) != 0) return 0;
  const posix::VolumeKind* kind = posix::RecognizeVolume(boot);
  if (!kind || !kind->Open) return 0;
  posix::OpenedVolume opened = kind->Open(device);
  const std::shared_ptr<posix::VolumeProvider> volume = opened.Provider;
  int result = 0;
  if (volume) {
    ++stats->Volumes;
    if (!opened.Problems.empty() && !volume->IsReadOnly()) result = 2;  // damage must make it read-only
    const int walked = Walk(*volume, stats);
    if (walked != 0) result = walked;
  }
  // Checked last so that a write outranks an inconsistency found by the walk.
  if (device->Writes() != 0) result = 1;
  return result;
}

int RunOnce(const Sectors& sectors, uint64_t size, FuzzStats* stats) {
  if (size == 0) return 0;
  SparseDevice whole(sectors, 0, size);
  std::vector<posix::PartitionEntry> partitions;
  if (posix::ReadPartitionTable(whole, kSectorBytes, &partitions) == posix::PartitionScheme::None)
    return OpenAndWalk(sectors, 0, size, stats);
  for (const posix::PartitionEntry& entry : partitions) {
    if (entry.Offset + entry.Size > size) return 2;  // a partition must be cut to the source
    if (const int result = OpenAndWalk(sectors, entry.Offset, entry.Size, stats)) return result;
  }
  return whole.Writes() != 0 ? 1 : 0;
}

}  // namespace

std::vector<uint8_t> EncodeSparseImage(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out;
  // Rounds up, so 1000 bytes in 512-byte sectors make 2 sectors, the second padded with zeros.
  // Anything past kMaxSectors is dropped.
  const uint64_t sectors = std::min<uint64_t>((image.size() + kSectorBytes - 1) / kSectorBytes, kMaxSectors);
  Put32(out, static_cast<uint32_t>(sectors));
  for (uint64_t s = 0; s < sectors; ++s) {
    uint8_t sector[kSectorBytes] = {};
    const uint64_t at = s * kSectorBytes;
    std::memcpy(sector, image.data() + at, static_cast<size_t>(std::min<uint64_t>(kSectorBytes, image.size() - at)));
    // SparseDevice reads absent sectors as zeros, so leaving them out loses nothing; the count
    // written first still preserves the size.
    if (std::all_of(sector, sector + kSectorBytes, [](uint8_t b) { return b == 0; })) continue;
    Put32(out, static_cast<uint32_t>(s));
    out.insert(out.end(), sector, sector + kSectorBytes);
  }
  return out;
}

int RunFatFuzzInput(const uint8_t* data, size_t size, FuzzStats* stats) {
  FuzzStats ignored;
  if (!stats) stats = &ignored;
  if (size < 4) return 0;
  const uint32_t declared = std::min(posix::ReadLe32(data), kMaxSectors);
  Sectors sectors;
  uint32_t last = 0;
  // Only whole records are taken; a partial one at the end is ignored.
  for (size_t at = 4; at + 4 + kSectorBytes <= size; at += 4 + kSectorBytes) {
    const uint32_t number = posix::ReadLe32(data + at);
    // This limit also keeps number + 1 below from wrapping.
    if (number >= kMaxSectors) continue;
    sectors[number] = data + at + 4;  // a later record for the same sector wins
    // One past the highest sector given, or 0 without records. With 100 sectors declared and
    // records for 0 and 5, last is 6 and the second run sees a six-sector source. Both runs add to
    // the same stats.
    last = std::max(last, number + 1);
  }
  if (const int result = RunOnce(sectors, uint64_t(declared) * kSectorBytes, stats)) return result;
  // The same sectors on a source that ends after the last one given: a truncated image.
  if (last != declared) return RunOnce(sectors, uint64_t(last) * kSectorBytes, stats);
  return 0;
}

}  // namespace fatfuzz
