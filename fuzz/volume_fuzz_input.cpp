// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz/volume_fuzz_input.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "platform/posix/little_endian.h"
#include "platform/posix/partition_table.h"
#include "platform/posix/volume_kinds.h"

#if defined(__SANITIZE_ADDRESS__)
// Turns a sparse input into a disk in memory that refuses writes, opens the volumes on it and
// checks that their answers agree with one another. RunVolumeFuzzInput parses the records into a
// SparseImage and calls RunOnce for the declared size, then again if the given sectors end
// elsewhere. RunOnce reads the partition table and hands each partition, or the whole disk, to
// OpenAndWalk, which gives an opened volume to a fresh Walker. Devices only refer to the
// SparseImage, and it to the input bytes, so both must outlive them. EncodeSparseImage writes the
// same record format.
#define VOLUME_FUZZ_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOLUME_FUZZ_LEAK_CHECKS 1
#endif
#endif

#ifdef VOLUME_FUZZ_LEAK_CHECKS
// libntfs-3g 2022.10.3 leaks an inode on some of its failed mounts, in its own code: the leak checker
// of the fuzzer and the replay tests leaves the library's allocations alone.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libntfs-3g.so\n"; }
#endif

namespace volumefuzz {

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Literal and filler records have the same size, 516 bytes, so a reader can step over one without
// knowing its kind.
constexpr size_t kRecordBytes = 4 + kSectorBytes;
constexpr size_t kMaxFillers = 64;  // every read looks through them

// Covers sectors First to First + Count - 1. Parsing lets in only runs with a Count above 0 that
// end within kMaxSectors.
struct FillerRun {
  uint32_t First = 0, Count = 0;
  Filler Kind = Filler::Byte;
  uint32_t Parameter = 0;
};

// number must lie inside the run; Sector checks that before calling.
void FillSector(const FillerRun& run, uint32_t number, uint8_t* out) {
  if (run.Kind == Filler::Byte) {
    std::memset(out, static_cast<uint8_t>(run.Parameter), kSectorBytes);
    return;
  }
  // A sector holds 256 units, so the count carries on across sectors: with First 10 and Parameter
  // 0, sector 12 starts at unit 512, bytes 00 02. Overflow of the 32-bit sum does no harm, as only
  // the low 16 bits are used.
  const uint32_t base = run.Parameter + (number - run.First) * (kSectorBytes / 2);
  for (uint32_t j = 0; j < kSectorBytes / 2; ++j) {
    const uint32_t unit = (base + j) & 0xFFFF;
    out[2 * j] = static_cast<uint8_t>(unit);
    out[2 * j + 1] = static_cast<uint8_t>(unit >> 8);
  }
}

// The sectors an input gives, pointing into the input.
struct SparseImage {
  std::map<uint32_t, const uint8_t*> Literal;
  std::vector<FillerRun> Fillers;
  uint32_t End = 0;  // one past the last sector given

  // Tries the literal sectors, then the fillers from last to first, then falls back to zeros, so
  // it has an answer for any number.
  void Sector(uint32_t number, uint8_t* out) const {
    if (auto it = Literal.find(number); it != Literal.end()) {
      std::memcpy(out, it->second, kSectorBytes);
      return;
    }
    for (auto run = Fillers.rbegin(); run != Fillers.rend(); ++run)  // a later filler wins
      if (number >= run->First && number - run->First < run->Count) return FillSector(*run, number, out);
    std::memset(out, 0, kSectorBytes);
  }
};

// The image's sectors; any write is counted and fails.
class SparseDevice : public posix::BlockDevice {
 public:
  // base is the byte offset of the volume on the disk; the offsets of reads are relative to it.
  SparseDevice(const SparseImage& image, uint64_t base, uint64_t size)
      : BlockDevice(size, false), image_(image), base_(base) {}
  uint64_t Writes() const { return writes_; }

 protected:
  // Builds the range sector by sector and copies only the part asked for. With base 0, offset 500
  // and length 100, it copies 12 bytes from the end of sector 0 and 88 from the start of sector 1.
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t first = base_ + offset, end = first + length;
    uint8_t sector[kSectorBytes];
    for (uint64_t at = first - first % kSectorBytes; at < end; at += kSectorBytes) {
      const uint64_t number = at / kSectorBytes;
      // Compared in 64 bits before the cast below, so a far offset cannot wrap round to a low
      // sector.
      if (number >= kMaxSectors)
        std::memset(sector, 0, kSectorBytes);
      else
        image_.Sector(static_cast<uint32_t>(number), sector);
      const uint64_t from = std::max(at, first), to = std::min(at + kSectorBytes, end);
      std::memcpy(out + (from - first), sector + (from - at), static_cast<size_t>(to - from));
    }
    return 0;
  }
  // The count shows an attempted write even when the caller swallows the error.
  uint32_t WriteAt(uint64_t, const void*, size_t) override {
    ++writes_;
    return ERROR_WRITE_FAULT;
  }
  uint32_t FlushAll() override { return 0; }

 private:
  const SparseImage& image_;
  uint64_t base_;
  uint64_t writes_ = 0;
};

// std::equal with both ends given also compares the lengths, so a list that is a mere prefix of
// the other is not the same.
bool SameRuns(const std::vector<posix::ExtentRun>& a, const std::vector<posix::ExtentRun>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const posix::ExtentRun& x, const posix::ExtentRun& y) {
    return x.NextVcn == y.NextVcn && x.Lcn == y.Lcn;
  });
}

// The names the analysis opens without listing them (NTFS metafiles).
constexpr const wchar_t* kHiddenNames[] = {
    L"$Mft",    L"$MftMirr",        L"$LogFile",        L"$Volume",           L"$AttrDef",
    L"$Bitmap", L"$Boot",           L"$BadClus",        L"$Secure",           L"$UpCase",
    L"$Extend", L"$Extend\\$ObjId", L"$Extend\\$Quota", L"$Extend\\$Reparse", L"$Extend\\$UsnJrnl",
};

// Reads everything an analysis asks of a volume: bitmap, tree, names, extents, NTFS data, metafiles.
// 0 when every answer is consistent: extents inside the volume and marked used, no cluster in two
// items, lookups finding what the listing gave, NTFS data matching the geometry.
class Walker {
 public:
  Walker(posix::VolumeProvider& volume, bool damaged, FuzzStats& stats)
      : volume_(volume), damaged_(damaged), stats_(stats) {}

  // ReadBitmap must come first: it sets total_, bitmap_ and owner_, which the later steps index.
  // The first non-zero result ends the run.
  int Run() {
    if (const int result = ReadBitmap()) return result;
    if (const int result = WalkTree()) return result;
    if (const int result = CheckNtfsData()) return result;
    if (const int result = WalkMetafiles()) return result;
    volume_.FreeClusters();
    return 0;
  }

 private:
  // Only the pointer is kept, so why must outlive the run, as a string literal does.
  int Fail(const char* why) {
    stats_.Failure = why;
    return 2;
  }
  // lcn must be below total_. The lowest bit comes first: cluster 10 is bit 2 of byte 1.
  bool Used(uint64_t lcn) const { return (bitmap_[lcn / 8] >> (lcn % 8)) & 1; }

  int ReadBitmap() {
    total_ = volume_.TotalClusters();
    bitmap_.assign((total_ + 7) / 8, 0);
    for (uint64_t start = 0; start < total_;) {
      // Asks for at most 32768 clusters, 4096 bytes of bitmap, at a time. count comes back as the
      // number delivered, and a zero is a failure because the loop would otherwise never advance.
      uint64_t count = std::min<uint64_t>(total_ - start, 1u << 15);
      if (volume_.ReadBitmap(start, &count, bitmap_.data() + start / 8) != 0 || count == 0)
        return Fail("bitmap unreadable");
      start += count;
    }
    owner_.assign(total_, 0);
    return 0;
  }

  // Every run of the node, inside the volume and on used clusters; own: no cluster of it may belong to
  // another item, unless that item has the very same runs (a hard-linked file's other name).
  // Metafiles are only bounded. A damaged volume (read-only) may answer a map that disagrees.
  int CheckExtents(posix::NodeId node, bool own) {
    // The first pass collects the runs and checks their bounds; the second checks them against the
    // bitmap and owner_, which is indexed by cluster and so relies on those bounds.
    std::vector<posix::ExtentRun> all;
    for (uint64_t vcn = 0;;) {
      std::vector<posix::ExtentRun> runs;
      uint64_t first = 0;
      bool more = false;
      // An error or an empty answer ends the list without failing the item.
      if (volume_.Extents(node, vcn, 3, &runs, &first, &more) != 0 || runs.empty()) break;
      if (first != vcn) return Fail("extents begin elsewhere");
      for (const posix::ExtentRun& run : runs) {
        // NextVcn must grow with each run, which also keeps the loop moving. An Lcn of -1 is a
        // hole with no clusters behind it.
        if (run.NextVcn <= vcn || run.Lcn < -1) return Fail("a run goes back");
        // NextVcn - vcn is the run's length. Subtracting from total_ avoids an overflowing sum:
        // with 100 clusters, a run at 90 may be 10 long but not 11.
        if (run.Lcn >= 0 && (uint64_t(run.Lcn) >= total_ || run.NextVcn - vcn > total_ - uint64_t(run.Lcn)))
          return Fail("a run outside the volume");
        vcn = run.NextVcn;
        all.push_back(run);
      }
      if (!more) break;
    }
    if (damaged_) return 0;
    // The list's new size serves as this item's number in owner_, so the runs must be added before
    // any cluster is claimed.
    if (own) runsOf_.push_back(all);
    uint64_t vcn = 0;
    for (const posix::ExtentRun& run : all) {
      for (uint64_t lcn = uint64_t(run.Lcn); run.Lcn >= 0 && lcn < uint64_t(run.Lcn) + (run.NextVcn - vcn); ++lcn) {
        if (!Used(lcn)) return Fail("a run on free clusters");
        // Metafile runs have been checked against the bitmap by this point, but they claim no
        // clusters.
        if (!own) continue;
        // The first item to reach a cluster keeps it. If item 1 holds cluster 50 and item 2 gets
        // there, item 2 passes only if its whole run list equals runsOf_[0].
        if (owner_[lcn] == 0)
          owner_[lcn] = uint32_t(runsOf_.size());
        else if (owner_[lcn] != runsOf_.size() && !SameRuns(runsOf_[owner_[lcn] - 1], all))
          return Fail("a cluster in two items");
      }
      vcn = run.NextVcn;
    }
    return 0;
  }

  // The name finds an item of the folder that bears it. Which one, when a damaged folder lists a name
  // twice (or its up-case table makes two names one), is the volume's choice.
  bool LooksUp(posix::NodeId dir, const std::vector<posix::DirEntry>& entries, const std::wstring& name) {
    posix::NodeId found = 0;
    if (volume_.Lookup(dir, name, &found) != 0) return false;
    // Only the lengths of the names are compared, so a match that differs in case still counts.
    return std::any_of(entries.begin(), entries.end(), [&](const posix::DirEntry& other) {
      return other.Node == found &&
             (other.Info.LongName.size() == name.size() || other.Info.ShortName.size() == name.size());
    });
  }

  // Uses its own stack rather than recursion, so deep nesting cannot exhaust the call stack. seen_
  // keeps a folder that is listed inside itself from being walked forever.
  int WalkTree() {
    std::vector<posix::NodeId> pending{volume_.Root()};
    seen_.insert(volume_.Root());
    while (!pending.empty()) {
      const posix::NodeId dir = pending.back();
      pending.pop_back();
      std::vector<posix::DirEntry> entries;
      // A folder that cannot be listed is skipped and does not count as an inconsistency.
      if (volume_.List(dir, &entries) != 0) continue;
      for (const posix::DirEntry& entry : entries) {
        ++stats_.Items;
        if (!LooksUp(dir, entries, entry.Info.LongName)) return Fail("a listed name looks up elsewhere");
        if (!entry.Info.ShortName.empty() && !LooksUp(dir, entries, entry.Info.ShortName))
          return Fail("a short name looks up elsewhere");
        posix::NodeInfo info;
        if (volume_.Info(entry.Node, &info) != 0) return Fail("a listed item has no information");
        // Comes after the name lookups, so each further name of an item is still checked while its
        // extents are read once.
        if (!seen_.insert(entry.Node).second) continue;  // listed twice: read once
        if (const int result = CheckExtents(entry.Node, true)) return result;
        if (entry.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) pending.push_back(entry.Node);
      }
    }
    return 0;
  }

  int CheckNtfsData() {
    NTFS_VOLUME_DATA_BUFFER data{};
    // A volume without NTFS data has nothing to compare and passes.
    if (volume_.NtfsVolumeData(&data) != 0) return 0;
    const int64_t total = int64_t(total_);
    // The two MFT starts are cluster numbers and must be below total; the zone's end may equal
    // total.
    const bool sane = data.TotalClusters.QuadPart == total && data.BytesPerCluster == volume_.BytesPerCluster() &&
                      data.BytesPerSector == volume_.BytesPerSector() && data.BytesPerFileRecordSegment > 0 &&
                      data.MftStartLcn.QuadPart >= 0 && data.MftStartLcn.QuadPart < total &&
                      data.Mft2StartLcn.QuadPart >= 0 && data.Mft2StartLcn.QuadPart < total &&
                      data.MftZoneStart.QuadPart >= 0 && data.MftZoneStart.QuadPart <= data.MftZoneEnd.QuadPart &&
                      data.MftZoneEnd.QuadPart <= total && data.MftValidDataLength.QuadPart >= 0;
    return sane ? 0 : Fail("NTFS data disagrees with the geometry");
  }

  int WalkMetafiles() {
    for (const wchar_t* name : kHiddenNames) {
      posix::NodeId node = 0;
      // Names that do not open are skipped, so a volume with none of them passes.
      if (volume_.LookupHidden(name, &node) != 0) continue;
      ++stats_.Metafiles;
      posix::NodeInfo info;
      if (volume_.Info(node, &info) != 0) return Fail("a metafile has no information");
      if (const int result = CheckExtents(node, false)) return result;
    }
    return 0;
  }

  posix::VolumeProvider& volume_;
  const bool damaged_;
  FuzzStats& stats_;
  uint64_t total_ = 0;
  std::vector<uint8_t> bitmap_;
  std::vector<uint32_t> owner_;                        // per cluster: 1 + the index in runsOf_, 0: free
  std::vector<std::vector<posix::ExtentRun>> runsOf_;  // the runs of every item walked
  std::set<posix::NodeId> seen_;
};

// Returns 0 for a volume that is unreadable, unknown or does not open, since rejecting bad input
// is a correct answer.
int OpenAndWalk(const SparseImage& image, uint64_t base, uint64_t size, FuzzStats* stats) {
  auto device = std::make_shared<SparseDevice>(image, base, size);
  // Every kind of the table the image sources probe, each opened through its own provider.
  uint8_t boot[posix::kBootSectorBytes];
  if (device->Read(0, boot, sizeof boot) != 0) return 0;
  const posix::VolumeKind* kind = posix::RecognizeVolume(boot);
  if (!kind || !kind->Open) return 0;
  int result = 0;
  {
    // The inner block releases the opened volume before the writes are counted, so that writes
    // made while closing it are seen too.
    posix::OpenedVolume opened = kind->Open(device);
    if (const std::shared_ptr<posix::VolumeProvider> volume = opened.Provider) {
      ++stats->Volumes;
      if (!opened.Problems.empty() && !volume->IsReadOnly()) {
        result = 2;
        stats->Failure = "damaged yet writable";
      }
      // The walk runs even after the check above failed, and a failure of its own replaces that
      // result.
      const int walked = Walker(*volume, !opened.Problems.empty(), *stats).Run();
      if (walked != 0) result = walked;
    }
  }
  // Checked last, so a write outranks any inconsistency found before it.
  if (device->Writes() != 0) {
    result = 1;
    stats->Failure = "written while reading";
  }
  return result;
}

// size is in bytes; 0 leaves nothing to open.
int RunOnce(const SparseImage& image, uint64_t size, FuzzStats* stats) {
  if (size == 0) return 0;
  SparseDevice whole(image, 0, size);
  std::vector<posix::PartitionEntry> partitions;
  // Without a partition table the whole disk is tried as one volume.
  if (posix::ReadPartitionTable(whole, kSectorBytes, &partitions) == posix::PartitionScheme::None)
    return OpenAndWalk(image, 0, size, stats);
  for (const posix::PartitionEntry& entry : partitions) {
    if (entry.Offset + entry.Size > size) {  // a partition must be cut to the source
      stats->Failure = "a partition past the source";
      return 2;
    }
    if (const int result = OpenAndWalk(image, entry.Offset, entry.Size, stats)) return result;
  }
  // whole served only to read the partition table; each volume has a device and write count of its
  // own.
  return whole.Writes() != 0 ? 1 : 0;
}

bool IsUniform(const uint8_t* sector) {
  return std::all_of(sector, sector + kSectorBytes, [sector](uint8_t b) { return b == sector[0]; });
}

// The sector as 16-bit units counting up from base, or false.
bool IsCounting(const uint8_t* sector, uint32_t base) {
  for (uint32_t j = 0; j < kSectorBytes / 2; ++j)
    if (posix::ReadLe16(sector + 2 * j) != ((base + j) & 0xFFFF)) return false;
  return true;
}

void PutFiller(std::vector<uint8_t>& out, Filler kind, uint32_t first, uint32_t count, uint32_t parameter) {
  Put32(out, kFillerTag | static_cast<uint32_t>(kind));
  Put32(out, first);
  Put32(out, count);
  Put32(out, parameter);
  // The three numbers take 12 of the 512 payload bytes; 500 zeros bring the record to full size.
  out.resize(out.size() + kSectorBytes - 12, 0);
}

}  // namespace

std::vector<uint8_t> EncodeSparseImage(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> out;
  // A partial last sector counts as a whole one, so 513 bytes give 2 sectors. Anything past
  // kMaxSectors is dropped.
  const uint32_t sectors =
      static_cast<uint32_t>(std::min<uint64_t>((image.size() + kSectorBytes - 1) / kSectorBytes, kMaxSectors));
  Put32(out, sectors);
  std::vector<uint8_t> padded(image);
  padded.resize(size_t(sectors) * kSectorBytes, 0);
  auto at = [&padded](uint32_t s) { return padded.data() + size_t(s) * kSectorBytes; };
  for (uint32_t s = 0; s < sectors;) {
    const uint8_t* sector = at(s);
    uint32_t run = 1;
    // A run of zeros of any length writes no record, because absent sectors read as zeros.
    if (IsUniform(sector)) {
      while (s + run < sectors && IsUniform(at(s + run)) && at(s + run)[0] == sector[0]) ++run;
      if (sector[0] != 0 && run > 1) PutFiller(out, Filler::Byte, s, run, sector[0]);
    } else if (const uint32_t base = posix::ReadLe16(sector); IsCounting(sector, base)) {
      while (s + run < sectors && IsCounting(at(s + run), base + run * (kSectorBytes / 2))) ++run;
      if (run > 1) PutFiller(out, Filler::Counting, s, run, base);
    }
    // A filler for a single sector would be no shorter than the sector itself, so it is stored
    // literally.
    if (run == 1 && !(IsUniform(sector) && sector[0] == 0)) {
      Put32(out, s);
      out.insert(out.end(), sector, sector + kSectorBytes);
    }
    s += run;
  }
  return out;
}

// The same input and *state give the same mutant. maxChanges must be at least 1, as it is used as
// a divisor.
std::vector<uint8_t> MutateSectors(const std::vector<uint8_t>& input, uint64_t* state, int maxChanges) {
  // Drops the low 33 bits: in a generator that wraps at a power of two, the low bits repeat
  // soonest.
  auto next = [state] {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    return *state >> 33;
  };
  std::vector<size_t> literal;  // where the records of literal sectors begin
  // Filler records have numbers of kMaxSectors or more and are left out.
  for (size_t at = 4; at + kRecordBytes <= input.size(); at += kRecordBytes)
    if (posix::ReadLe32(input.data() + at) < kMaxSectors) literal.push_back(at);
  std::vector<uint8_t> out = input;
  if (literal.empty()) return out;
  const int changes = 1 + static_cast<int>(next() % uint64_t(maxChanges));
  for (int k = 0; k < changes; ++k) {
    // The 4 skips the sector number, so a change never moves a sector or turns its record into a
    // filler.
    const size_t at = literal[next() % literal.size()] + 4 + next() % kSectorBytes;
    switch (next() % 3) {
      case 0:
        out[at] ^= static_cast<uint8_t>(1u << (next() % 8));
        break;
      case 1:
        out[at] = static_cast<uint8_t>(next());
        break;
      default:
        out[at] = 0xFF;
        break;
    }
  }
  return out;
}

int RunVolumeFuzzInput(const uint8_t* data, size_t size, FuzzStats* stats) {
  FuzzStats ignored;
  if (!stats) stats = &ignored;
  if (size < 4) return 0;
  // Caps the disk at 64 MiB whatever the input declares.
  const uint32_t declared = std::min(posix::ReadLe32(data), kMaxSectors);
  SparseImage image;
  // An incomplete record at the end is ignored.
  for (size_t at = 4; at + kRecordBytes <= size; at += kRecordBytes) {
    const uint32_t number = posix::ReadLe32(data + at);
    const uint8_t* payload = data + at + 4;
    if (number < kMaxSectors) {
      image.Literal[number] = payload;  // a later record for the same sector wins
      image.End = std::max(image.End, number + 1);
      continue;
    }
    // 0xFE000002 gives kind 2, Counting. Unknown kinds and fillers past the limit are skipped, yet
    // the records after them are still read.
    const uint32_t kind = number & ~kFillerTag;
    if ((number & 0xFF000000) != kFillerTag || image.Fillers.size() == kMaxFillers ||
        (kind != uint32_t(Filler::Byte) && kind != uint32_t(Filler::Counting)))
      continue;
    FillerRun run{posix::ReadLe32(payload), posix::ReadLe32(payload + 4), static_cast<Filler>(kind),
                  posix::ReadLe32(payload + 8)};
    if (run.First >= kMaxSectors || run.Count == 0) continue;
    // First is below kMaxSectors by now, so the subtraction cannot wrap: First 131070 with Count
    // 100 is cut to 2.
    run.Count = std::min(run.Count, kMaxSectors - run.First);
    image.Fillers.push_back(run);
    image.End = std::max(image.End, run.First + run.Count);
  }
  // A failure here skips the second run. Otherwise both add to the same stats, so a volume that
  // opens at both sizes counts twice.
  if (const int result = RunOnce(image, uint64_t(declared) * kSectorBytes, stats)) return result;
  // The same sectors on a source that ends after the last one given: a truncated image.
  if (image.End != declared) return RunOnce(image, uint64_t(image.End) * kSectorBytes, stats);
  return 0;
}

}  // namespace volumefuzz
