// SPDX-License-Identifier: GPL-2.0-or-later
// Opening an exFAT volume: a boot region (main, or the backup when the main one is damaged), the
// FAT, the allocation bitmap, the up-case table and a walk of every entry set that checks chains,
// checksums and names before anything may be written.
#include "platform/posix/volumes/exfat/exfat_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "platform/posix/little_endian.h"
#include "platform/posix/utf16_text.h"
#include "platform/posix/volumes/fat/fat_names.h"

namespace posix::exfat {

namespace {

constexpr size_t kMaxProblems = 20;  // lines kept; the rest are counted
// Cluster owners are kept as 32-bit node numbers, and this value marks a cluster nobody holds.
// ReadDirectory stops adding nodes before a number could reach it.
constexpr uint32_t kNoOwner = UINT32_MAX;
constexpr uint32_t kBootSectors = 12;  // boot, 8 extended, OEM, reserved, checksum
// Folders are read into memory whole, so a size field or a long root chain must not decide alone
// how much is allocated.
constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;
constexpr uint8_t kEntryEnd = 0x00, kEntryBitmap = 0x81, kEntryUpcase = 0x82, kEntryLabel = 0x83, kEntryFile = 0x85,
                  kEntryStream = 0xC0, kEntryName = 0xC1;

// Ticks are 100 ns steps since 1601. A negative count has no FILETIME form and gives zero, the
// same value used for a missing stamp.
FILETIME TicksToFileTime(int64_t ticks) {
  FILETIME result{0, 0};
  if (ticks < 0) return result;
  result.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  result.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return result;
}

// An exFAT timestamp: local time fields, 10 ms increments, and an offset from UTC in quarter hours
// when its top bit is set; without one, the process's time zone stands in (as on FAT).
FILETIME StampToFileTime(uint32_t stamp, uint8_t tenMs, uint8_t utcOffset) {
  // From the top bit down the stamp holds 7 bits of years since 1980, 4 of month, 5 of day, 5 of
  // hour, 6 of minute and 5 of two-second steps. A zero day or month is no date and gives a zero
  // time.
  const int day = (stamp >> 16) & 0x1F;
  const int month = (stamp >> 21) & 0x0F;
  if (stamp == 0 || day == 0 || month == 0 || month > 12) return FILETIME{0, 0};
  std::tm fields{};
  fields.tm_year = 1980 + int(stamp >> 25) - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  // The fields can hold more than a clock shows (hour 31, minute 63, second 62). They are clamped,
  // so that a slightly bad stamp still gives a usable time.
  fields.tm_hour = std::min(int((stamp >> 11) & 0x1F), 23);
  fields.tm_min = std::min(int((stamp >> 5) & 0x3F), 59);
  fields.tm_sec = std::min(int(stamp & 0x1F) * 2, 59);
  time_t seconds;
  if (utcOffset & 0x80) {
    // Seven-bit two's complement quarter hours east of UTC.
    const int quarters = (utcOffset & 0x40) ? int(utcOffset & 0x7F) - 128 : int(utcOffset & 0x7F);
    // An eastern zone is ahead of UTC, so its offset is subtracted. Example: 0x84 is 4 quarters,
    // one hour east, and takes off 3600 seconds; 0xF0 gives 112 - 128 = -16 quarters, four hours
    // west, and adds 14400.
    seconds = timegm(&fields) - quarters * 15 * 60;
  } else {
    // With -1, mktime works out itself whether daylight saving applied on that date. The years
    // start at 1980, so a result of -1 can't be a real time and means failure.
    fields.tm_isdst = -1;
    seconds = mktime(&fields);
    if (seconds == static_cast<time_t>(-1)) return FILETIME{0, 0};
  }
  // 11644473600 is the number of seconds from 1601 to 1970. The 10 ms field runs to 199 because it
  // also carries the odd second that the two-second field can't hold: 150 adds 1.5 s, or 15000000
  // ticks.
  return TicksToFileTime((static_cast<int64_t>(seconds) + 11644473600LL) * 10000000LL +
                         static_cast<int64_t>(std::min<uint8_t>(tenMs, 199)) * 100000LL);
}

// Just the attribute bits that Windows shares with the on-disk field pass through. Windows expects
// FILE_ATTRIBUTE_NORMAL when no other attribute is set, so an empty result is replaced by it.
DWORD ExfatAttributes(uint16_t attr) {
  DWORD out = attr & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  return out == 0 ? FILE_ATTRIBUTE_NORMAL : out;
}

// The type byte carries three flags above its code: 0x80 in use, 0x40 secondary, 0x20 benign. So
// 0x85 is a primary entry in use that a reader must understand, and 0x05 is the same entry after
// deletion.
bool IsInUse(uint8_t type) { return (type & 0x80) != 0; }
bool IsSecondary(uint8_t type) { return (type & 0x40) != 0; }
// An unknown benign entry may be passed over, while an unknown one without this bit means that the
// set can't be interpreted.
bool IsBenign(uint8_t type) { return (type & 0x20) != 0; }

}  // namespace

// The arguments must match the format of this id's table row in number and type; the compiler
// can't check that here, as the format isn't a literal. Text beyond 511 bytes is cut, which a long
// path can reach.
std::string FormatExfatMessage(ExfatMessage id, ...) {
  char buffer[512];
  va_list args;
  va_start(args, id);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(buffer, sizeof(buffer), ExfatMessageTable[static_cast<int>(id)].Format, args);
#pragma GCC diagnostic pop
  va_end(args);
  return buffer;
}

// Tests the file system name alone and reads 11 bytes, so the buffer must hold at least those.
// ReadRegion does the further checks.
bool IsExfatBootSector(const uint8_t* bootSector) { return std::memcmp(bootSector + 3, "EXFAT   ", 8) == 0; }

// Wraps ExfatVolume::Open for callers that handle several file systems. On failure Provider stays
// empty and Error holds the reason; on success Problems lists what was found wrong in a volume
// that could still be opened.
OpenedVolume OpenExfatVolume(std::shared_ptr<BlockDevice> device) {
  OpenedVolume opened;
  opened.Description = "exFAT";
  std::shared_ptr<ExfatVolume> volume = ExfatVolume::Open(std::move(device), &opened.Problems, &opened.Error);
  if (!volume) {
    opened.Problems.clear();
    return opened;
  }
  opened.Provider = std::move(volume);
  return opened;
}

// Sums the first 11 sectors of a boot region; the twelfth stores the result. Each step rotates the
// sum right by one bit and adds a byte: from sum 1 and byte 2 comes 0x80000000 + 0 + 2 =
// 0x80000002. The buffer must hold all 11 sectors.
uint32_t BootChecksum(const uint8_t* sectors, uint32_t bytesPerSector) {
  uint32_t sum = 0;
  const size_t length = size_t(bytesPerSector) * 11;
  for (size_t i = 0; i < length; ++i) {
    // VolumeFlags and PercentInUse change while the volume is in use: they are left out.
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + sectors[i];
  }
  return sum;
}

// The same rotate-and-add in 16 bits, over `count` entries of 32 bytes that must lie one after
// another in memory. From sum 3 and byte 1 comes 0x8000 + 1 + 1 = 0x8002.
uint16_t EntrySetChecksum(const uint8_t* entries, size_t count) {
  uint16_t sum = 0;
  for (size_t i = 0; i < count * 32; ++i) {
    if (i == 2 || i == 3) continue;  // the checksum itself
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + entries[i]);
  }
  return sum;
}

// The name must be up-cased already, so that spellings differing just in case share a hash. Each
// unit goes in low byte first, as on disk: "A" gives 0x41, then its zero high byte turns that into
// 0x8000 + 0x20 = 0x8020.
uint16_t NameHash(const std::u16string& upcased) {
  uint16_t hash = 0;
  for (char16_t unit : upcased) {
    for (uint8_t byte : {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)})
      hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
  }
  return hash;
}

// Reads the copy of the FAT in memory. A cluster beyond it gives the bad-cluster mark, which lies
// above the highest cluster number ReadRegion accepts, so a chain walk stops there with an error.
uint32_t ExfatVolume::FatEntry(uint32_t cluster) const {
  const uint64_t at = uint64_t(cluster) * 4;
  return at + 4 <= fat_.size() ? ReadLe32(fat_.data() + at) : 0xFFFFFFF7u;
}

// Changes the copy in memory and writes nothing to the device. Clusters outside the table are
// ignored.
void ExfatVolume::SetFatEntry(uint32_t cluster, uint32_t value) {
  const uint64_t at = uint64_t(cluster) * 4;
  if (at + 4 > fat_.size()) return;
  for (int i = 0; i < 4; ++i) fat_[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Bit 0 of the bitmap stands for cluster 2: cluster 13 is bit 11, so byte 1, mask 0x08. The caller
// must keep the range within the heap, as bitmap_ is indexed without a check.
void ExfatVolume::MarkClusters(uint32_t firstCluster, uint32_t count, bool used) {
  for (uint32_t c = firstCluster; c < firstCluster + count; ++c) {
    const uint32_t i = c - 2;
    uint8_t& byte = bitmap_[i / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
    // The free count moves just when a bit really flips, so marking a cluster twice doesn't count
    // it twice.
    if (used && !(byte & bit)) {
      byte = static_cast<uint8_t>(byte | bit);
      --freeClusters_;
    } else if (!used && (byte & bit)) {
      byte = static_cast<uint8_t>(byte & ~bit);
      ++freeClusters_;
    }
  }
}

// Maps one UTF-16 unit at a time, so the length never changes. A wchar_t is wider than 16 bits
// here, and the mask keeps the index inside the table's 65536 entries. Without a table from the
// volume, just a to z are folded.
std::wstring ExfatVolume::Upcase(const std::wstring& name) const {
  std::wstring out = name;
  for (wchar_t& unit : out) {
    const uint32_t u = static_cast<uint32_t>(unit) & 0xFFFF;
    if (!upcase_.empty())
      unit = static_cast<wchar_t>(upcase_[u]);
    else if (u >= 'a' && u <= 'z')
      unit = static_cast<wchar_t>(u - 32);
  }
  return out;
}

// Reads the volume into an ExfatVolume: the boot region, the FAT, then every directory.
class VolumeReader {
 public:
  // The steps must run in the order ReadBoot, Walk, Finish: the walk needs the geometry and the
  // FAT, and the final count needs the owners that the walk recorded. The volume is held by
  // reference and must outlive the reader.
  VolumeReader(ExfatVolume* volume, std::vector<std::string>* problems) : v_(*volume), problems_(problems) {}

  bool ReadBoot(std::string* error);
  void Walk();
  void Finish();

 private:
  struct Boot {
    Geometry Layout;
    // VolumeFlags from the boot sector: bit 0 selects the second FAT, bit 1 marks the volume
    // dirty.
    uint16_t Flags = 0;
  };
  bool ReadRegion(uint64_t offset, uint32_t sectorShift, Boot* boot, std::string* reason);
  // Reporting a problem does more than add a line: a count above zero makes Finish turn the device
  // read-only. Lines past the limit are dropped but still counted.
  void Problem(std::string line) {
    ++problemCount_;
    if (problems_ && problems_->size() < kMaxProblems) problems_->push_back(std::move(line));
  }
  // The root's path is empty, so that a child's path is simply parent, backslash, name. For
  // messages it is shown as a lone backslash.
  std::string PathOf(NodeId node) const { return Utf8Of(v_.nodes_[node].Path.empty() ? L"\\" : v_.nodes_[node].Path); }
  // An image may be shorter than its boot sector claims, so a cluster with a valid number can
  // still lie past the end of the device.
  bool ClusterReadable(uint32_t cluster) const {
    return v_.geometry_.ClusterOffset(cluster) + v_.geometry_.BytesPerCluster <= v_.device_->Size();
  }
  // Climbs the Parent links to node 0, the root. The node itself counts as its own ancestor, and
  // the root is an ancestor of everything.
  bool IsAncestor(NodeId candidate, NodeId node) const {
    for (NodeId n = node; n != 0; n = v_.nodes_[n].Parent)
      if (n == candidate) return true;
    return candidate == 0;
  }
  // Claims an item's clusters: a contiguous run, or a FAT chain of `clusters` clusters (0: up to
  // its end mark). Fills runs when given; false when the clusters cannot all be claimed.
  bool Claim(NodeId id, uint32_t first, uint64_t clusters, bool contiguous, std::vector<ClusterRun>* runs);
  bool ClaimOne(NodeId id, uint32_t cluster, bool firstOfDirectory);
  bool ReadClusters(const std::vector<ClusterRun>& runs, std::vector<uint8_t>* bytes,
                    std::vector<std::pair<uint64_t, uint64_t>>* pieces);
  NodeId AddMetafile(NodeKind kind, const uint8_t* entry, const wchar_t* name);
  void ReadUpcase();
  void ReadDirectory(NodeId dir, std::vector<NodeId>* subdirs);
  void ClaimBenign(NodeId id, const uint8_t* entry, bool primary);

  ExfatVolume& v_;
  std::vector<std::string>* problems_;
  uint64_t problemCount_ = 0;
  std::vector<uint32_t> owner_;  // per cluster: the node that holds it
  // The root is read once in Walk, which looks for its special entries, and used again when
  // ReadDirectory handles node 0. The pieces map offsets in these bytes back to the device.
  std::vector<uint8_t> rootBytes_;
  std::vector<std::pair<uint64_t, uint64_t>> rootPieces_;
  // Until this is set, ClaimOne can't compare a cluster with the bitmap, which holds for the root
  // and for the bitmap's own clusters.
  bool haveBitmap_ = false;
  uint32_t upcaseChecksum_ = 0;
  uint8_t activeFat_ = 0;  // which FAT and bitmap a volume with two uses
};

// Reads one boot region and checks it before its layout is used. The caller supplies the sector
// size, because the region's length and checksum depend on it. On false, `boot` may be partly
// filled and must not be used; `reason` is then set.
bool VolumeReader::ReadRegion(uint64_t offset, uint32_t sectorShift, Boot* boot, std::string* reason) {
  const uint32_t sector = 1u << sectorShift;
  std::vector<uint8_t> region(size_t(sector) * kBootSectors);
  // Twelve sectors are 6 KiB with 512-byte sectors and 48 KiB with 4096-byte ones.
  if (offset + region.size() > v_.device_->Size() || v_.device_->Read(offset, region.data(), region.size()) != 0) {
    *reason = FormatExfatMessage(ExfatMessage::NoBootRegion);
    return false;
  }
  const uint8_t* s = region.data();
  if (!IsExfatBootSector(s) || s[510] != 0x55 || s[511] != 0xAA) {
    *reason = FormatExfatMessage(ExfatMessage::BadSignature);
    return false;
  }
  // The region must name the sector size it was read with. If it names another valid one, the
  // place or length tried was wrong, and the checksum would cover the wrong bytes.
  if (s[108] != sectorShift) {
    if (s[108] < 9 || s[108] > 12)
      *reason = FormatExfatMessage(ExfatMessage::BadSectorShift, unsigned(s[108]));
    else
      *reason = FormatExfatMessage(ExfatMessage::BadSignature);
    return false;
  }
  const uint32_t checksum = BootChecksum(s, sector);
  // The last sector repeats the 4-byte checksum from start to end, and a single differing copy
  // rejects the region.
  for (uint32_t i = 0; i < sector; i += 4) {
    if (ReadLe32(s + 11 * size_t(sector) + i) != checksum) {
      *reason = FormatExfatMessage(ExfatMessage::BadBootChecksum);
      return false;
    }
  }
  Geometry& g = boot->Layout;
  g.BytesPerSector = sector;
  // Sector and cluster shift together may reach 25, a 32 MiB cluster: at most 16 for 512-byte
  // sectors, 13 for 4096-byte ones. This also keeps BytesPerCluster within 32 bits.
  if (s[109] > 25 - sectorShift) {
    *reason = FormatExfatMessage(ExfatMessage::BadClusterShift, unsigned(s[109]));
    return false;
  }
  g.SectorsPerCluster = 1u << s[109];
  g.BytesPerCluster = g.SectorsPerCluster * sector;
  g.FatCount = s[110];
  if (g.FatCount != 1 && g.FatCount != 2) {
    *reason = FormatExfatMessage(ExfatMessage::BadFatCount, g.FatCount);
    return false;
  }
  if (s[105] != 1) {
    *reason = FormatExfatMessage(ExfatMessage::BadRevision, unsigned(s[105]), unsigned(s[104]));
    return false;
  }
  g.VolumeSectors = ReadLe64(s + 72);
  const uint64_t fatOffset = ReadLe32(s + 80), fatLength = ReadLe32(s + 84), heapOffset = ReadLe32(s + 88);
  g.ClusterCount = ReadLe32(s + 92);
  g.RootCluster = ReadLe32(s + 96);
  g.SerialNumber = ReadLe32(s + 100);
  boot->Flags = ReadLe16(s + 106);
  // The first 24 sectors belong to the two boot regions. The FATs must fit between them and the
  // cluster heap; the fields are widened to 64 bits so that the sum can't wrap.
  if (fatOffset < 24 || fatLength == 0 || fatOffset + fatLength * g.FatCount > heapOffset) {
    *reason = FormatExfatMessage(ExfatMessage::FatOutsideVolume, static_cast<unsigned long long>(fatOffset),
                                 static_cast<unsigned long long>(fatOffset + fatLength * g.FatCount));
    return false;
  }
  // Entries 0 and 1 stand for no cluster, so the table needs ClusterCount + 2 entries of 4 bytes:
  // 1000 clusters need 4008 bytes, or 8 sectors of 512. The upper limit keeps ClusterCount + 2
  // within 32 bits for later loops and indexes.
  if (fatLength * sector / 4 < uint64_t(g.ClusterCount) + 2 || g.ClusterCount == 0 || g.ClusterCount > 0xFFFFFFF5u) {
    *reason = FormatExfatMessage(ExfatMessage::FatTooSmall, static_cast<unsigned>(fatLength), g.ClusterCount);
    return false;
  }
  const uint64_t heapEnd = heapOffset + uint64_t(g.ClusterCount) * g.SectorsPerCluster;
  if (heapEnd > g.VolumeSectors) {
    *reason = FormatExfatMessage(ExfatMessage::HeapPastVolume, static_cast<unsigned long long>(heapEnd),
                                 static_cast<unsigned long long>(g.VolumeSectors));
    return false;
  }
  // Clusters are numbered from 2 to ClusterCount + 1.
  if (g.RootCluster < 2 || g.RootCluster >= uint64_t(g.ClusterCount) + 2) {
    *reason = FormatExfatMessage(ExfatMessage::BadRootCluster, g.RootCluster);
    return false;
  }
  // The second FAT of a volume with two is the active one when VolumeFlags says so.
  const bool second = g.FatCount == 2 && (boot->Flags & 1);
  // The boot sector counts in sectors, while Geometry keeps byte offsets. From here on FatOffset
  // means the active FAT, so other code needn't ask which one is in use.
  g.FatOffset = (fatOffset + (second ? fatLength : 0)) * sector;
  g.FatBytes = fatLength * sector;
  g.HeapOffset = heapOffset * sector;
  g.BootOffset = offset;
  return true;
}

// Fills the geometry and the FAT copy. False means that the volume can't be opened at all; damage
// that still allows reading goes through Problem instead.
bool VolumeReader::ReadBoot(std::string* error) {
  uint8_t first[512];
  if (v_.device_->Size() < 512 || v_.device_->Read(0, first, sizeof(first)) != 0) {
    *error = FormatExfatMessage(ExfatMessage::NoBootRegion);
    return false;
  }
  Boot boot;
  std::string mainReason;
  const uint32_t shift = first[108];
  // The shift is range-checked before ReadRegion uses it to compute a sector size, as this byte
  // may hold anything on a damaged volume.
  bool valid = shift >= 9 && shift <= 12 && ReadRegion(0, shift, &boot, &mainReason);
  // ReadRegion sets a reason whenever it fails, so an empty one means that it wasn't called
  // because the shift was out of range.
  if (!valid && mainReason.empty()) mainReason = FormatExfatMessage(ExfatMessage::BadSectorShift, unsigned(shift));
  if (!valid) {
    // The backup region starts at sector 12, of whichever size its own boot sector names.
    std::string ignored;
    // The main region can't be relied on for the sector size, so each one is tried: byte offsets
    // 6144, 12288, 24576 and 49152.
    for (uint32_t s = 9; s <= 12 && !valid; ++s) valid = ReadRegion(uint64_t(kBootSectors) << s, s, &boot, &ignored);
    if (!valid) {
      *error = FormatExfatMessage(ExfatMessage::NoValidBootRegion, mainReason.c_str());
      return false;
    }
    Problem(FormatExfatMessage(ExfatMessage::MainBootRegionBad, mainReason.c_str()));
  }
  v_.geometry_ = boot.Layout;
  // With a single FAT the selection bit has no meaning and is ignored.
  activeFat_ = boot.Layout.FatCount == 2 ? (boot.Flags & 1) : 0;
  const Geometry& g = v_.geometry_;
  // A dirty volume and one with two FATs can both be read, but each counts as a problem, so Finish
  // makes the device read-only.
  if (boot.Flags & 2) Problem(FormatExfatMessage(ExfatMessage::VolumeDirty));
  if (g.FatCount == 2) Problem(FormatExfatMessage(ExfatMessage::TwoFats));
  const uint64_t size = v_.device_->Size();
  // A truncated image isn't refused: items that lie wholly inside it stay readable, and ClaimOne
  // reports the clusters beyond the end.
  if (g.VolumeBytes() > size)
    Problem(FormatExfatMessage(ExfatMessage::Truncated, static_cast<unsigned long long>(g.VolumeBytes()),
                               static_cast<unsigned long long>(size)));
  // Only the entries of real clusters are kept: a FAT may be far larger than its volume needs.
  v_.fat_.assign(size_t(g.ClusterCount + 2) * 4, 0);
  if (g.FatOffset + v_.fat_.size() > size || v_.device_->Read(g.FatOffset, v_.fat_.data(), v_.fat_.size()) != 0) {
    *error = FormatExfatMessage(ExfatMessage::ReadFailed);
    return false;
  }
  return true;
}

// Records `id` as holder of one cluster, or reports why it can't be. The range test must come
// first, because owner_ and the bitmap are indexed by the cluster number. A refused cluster keeps
// its former owner.
bool VolumeReader::ClaimOne(NodeId id, uint32_t cluster, bool firstOfDirectory) {
  const Geometry& g = v_.geometry_;
  if (cluster < 2 || cluster >= uint64_t(g.ClusterCount) + 2) {
    Problem(FormatExfatMessage(ExfatMessage::ChainOutside, PathOf(id).c_str(), cluster));
    return false;
  }
  if (!ClusterReadable(cluster)) {
    Problem(FormatExfatMessage(ExfatMessage::ChainBeyondImage, PathOf(id).c_str(), cluster));
    return false;
  }
  const uint32_t owner = owner_[cluster];
  // Meeting a cluster that the same item already holds means that its chain has turned back on
  // itself. This test also ends the otherwise unbounded loop in Claim.
  if (owner == id) {
    Problem(FormatExfatMessage(ExfatMessage::ChainLoops, PathOf(id).c_str(), cluster));
    return false;
  }
  if (owner != kNoOwner) {
    // If a folder's first cluster belongs to a folder above it, entering it would go round
    // forever, for example when \A\B starts at the cluster of \A. It gets its own message instead
    // of the cross-link one.
    if (firstOfDirectory && IsAncestor(owner, v_.nodes_[id].Parent))
      Problem(FormatExfatMessage(ExfatMessage::DirectoryLoop, PathOf(id).c_str(), PathOf(owner).c_str()));
    else
      Problem(FormatExfatMessage(ExfatMessage::CrossLinked, PathOf(owner).c_str(), PathOf(id).c_str(), cluster));
    return false;
  }
  // A cluster in use but marked free could be given to another file later, so the claim fails.
  if (haveBitmap_ && !v_.ClusterAllocated(cluster)) {
    Problem(FormatExfatMessage(ExfatMessage::NotAllocated, PathOf(id).c_str(), cluster));
    return false;
  }
  owner_[cluster] = static_cast<uint32_t>(id);
  return true;
}

// `runs` receives what was claimed up to the first failure, even when the result is false, and
// those clusters stay recorded in owner_. Callers that need the whole item must check the result
// or compare the cluster total.
bool VolumeReader::Claim(NodeId id, uint32_t first, uint64_t clusters, bool contiguous, std::vector<ClusterRun>* runs) {
  const bool directory = v_.nodes_[id].IsDirectory();
  std::vector<ClusterRun> found;
  // Neighbouring clusters are merged: 5, 6, 7, 10 become a run of 3 at 5 and a run of 1 at 10.
  auto add = [&](uint32_t c) {
    if (!found.empty() && found.back().FirstCluster + found.back().Count == c)
      ++found.back().Count;
    else
      found.push_back({c, 1});
  };
  bool whole = true;
  if (contiguous) {
    for (uint64_t i = 0; i < clusters; ++i) {
      const uint64_t c = uint64_t(first) + i;
      // The sum is made in 64 bits and tested before narrowing; otherwise a run from a very high
      // first cluster could wrap round to low, valid numbers.
      if (c > UINT32_MAX || !ClaimOne(id, static_cast<uint32_t>(c), directory && i == 0)) {
        whole = false;
        break;
      }
      add(static_cast<uint32_t>(c));
    }
  } else {
    uint32_t cluster = first;
    for (uint64_t i = 0;; ++i) {
      if (!ClaimOne(id, cluster, directory && i == 0)) {
        whole = false;
        break;
      }
      add(cluster);
      const uint32_t next = v_.FatEntry(cluster);
      const bool end = next == 0xFFFFFFFFu;
      // The last expected cluster must carry the end mark. For three clusters 5, 6, 7 this is
      // tested at i = 2, on the FAT entry of 7; a further link there means that the chain is
      // longer than the size allows.
      if (clusters != 0 && i + 1 == clusters) {
        if (!end) {
          Problem(FormatExfatMessage(ExfatMessage::ChainPastSize, PathOf(id).c_str(),
                                     static_cast<unsigned long long>(v_.nodes_[id].DataLength)));
          whole = false;
        }
        break;
      }
      // An end mark is the normal finish when no count was given. With a count, reaching it here
      // means that the chain holds fewer clusters than the size needs.
      if (end) {
        if (clusters != 0) {
          Problem(FormatExfatMessage(ExfatMessage::ChainShort, PathOf(id).c_str(),
                                     static_cast<unsigned long long>(i + 1),
                                     static_cast<unsigned long long>(v_.nodes_[id].DataLength)));
          whole = false;
        }
        break;
      }
      // Catches free entries, bad-cluster marks and links out of the heap while the cluster
      // holding the link is still known for the message.
      if (next < 2 || next > v_.geometry_.ClusterCount + 1) {
        Problem(FormatExfatMessage(ExfatMessage::ChainBad, PathOf(id).c_str(), next, cluster));
        whole = false;
        break;
      }
      cluster = next;
    }
  }
  if (runs) *runs = std::move(found);
  return whole;
}

// Reads whole clusters, so the buffer usually runs past the item's DataLength and callers cut it
// themselves. Each piece pairs a run's offset in the buffer with its offset on the device. The
// total isn't limited here, so size checks belong before the call.
bool VolumeReader::ReadClusters(const std::vector<ClusterRun>& runs, std::vector<uint8_t>* bytes,
                                std::vector<std::pair<uint64_t, uint64_t>>* pieces) {
  const Geometry& g = v_.geometry_;
  uint64_t total = 0;
  for (const ClusterRun& run : runs) total += uint64_t(run.Count) * g.BytesPerCluster;
  bytes->resize(static_cast<size_t>(total));
  pieces->clear();
  uint64_t at = 0;
  for (const ClusterRun& run : runs) {
    const uint64_t length = uint64_t(run.Count) * g.BytesPerCluster;
    pieces->push_back({at, g.ClusterOffset(run.FirstCluster)});
    if (v_.device_->Read(g.ClusterOffset(run.FirstCluster), bytes->data() + at, static_cast<size_t>(length)) != 0)
      return false;
    at += length;
  }
  return true;
}

// Gives the bitmap or the up-case table a node of its own, so that its clusters have an owner. It
// isn't added to a folder's children or to the name index; LookupHidden finds it.
NodeId VolumeReader::AddMetafile(NodeKind kind, const uint8_t* entry, const wchar_t* name) {
  Node node;
  node.Kind = kind;
  node.Listed = false;
  node.Info.LongName = name;
  node.Info.Attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  node.FirstCluster = ReadLe32(entry + 20);
  node.DataLength = ReadLe64(entry + 24);
  node.Info.Size = node.DataLength;
  node.Path = std::wstring(L"\\") + name;
  const NodeId id = v_.nodes_.size();
  v_.nodes_.push_back(std::move(node));
  // This reference stays valid because Claim doesn't add nodes. Growing nodes_ while it is in use
  // would leave it dangling.
  Node& added = v_.nodes_.back();
  // Rounds up to whole clusters: 5000 bytes in 4096-byte clusters give 9095 / 4096 = 2.
  const uint64_t clusters = (added.DataLength + v_.geometry_.BytesPerCluster - 1) / v_.geometry_.BytesPerCluster;
  if (clusters > 0 && clusters <= v_.geometry_.ClusterCount) {
    // The result isn't looked at here. Callers compare ClusterTotal with what they need, which
    // also covers sizes too large to be claimed.
    Claim(id, added.FirstCluster, clusters, false, &added.Runs);
    for (const ClusterRun& run : added.Runs) added.ClusterTotal += run.Count;
  }
  return id;
}

// Replaces upcase_ after all checks have passed. On failure it stays empty, and Upcase falls back
// to folding a to z.
void VolumeReader::ReadUpcase() {
  const Node& node = v_.nodes_[v_.upcaseNode_];
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  const uint64_t needed = (node.DataLength + v_.geometry_.BytesPerCluster - 1) / v_.geometry_.BytesPerCluster;
  // A full table without compression takes 65536 units of 2 bytes; twice that is the limit. The
  // cluster total must match too, or the read would return just part of the table.
  if (node.DataLength == 0 || node.DataLength > 2 * 65536 * 2 || node.ClusterTotal != needed ||
      !ReadClusters(node.Runs, &bytes, &pieces)) {
    Problem(FormatExfatMessage(ExfatMessage::BadUpcase, "it cannot be read"));
    return;
  }
  // The checksum covers the table alone, so the rest of the last cluster is cut off first.
  bytes.resize(static_cast<size_t>(node.DataLength));
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
  if (sum != upcaseChecksum_) {
    Problem(FormatExfatMessage(ExfatMessage::BadUpcase, "its checksum does not match"));
    return;
  }
  // Compressed: 0xFFFF followed by a count stands for that many units that map to themselves.
  std::vector<uint16_t> table(65536);
  // Starting from the identity mapping means that units skipped by a count, or past the end of a
  // short table, map to themselves.
  for (uint32_t i = 0; i < 65536; ++i) table[i] = static_cast<uint16_t>(i);
  uint32_t unit = 0;
  for (size_t at = 0; at + 1 < bytes.size() && unit < 65536; at += 2) {
    const uint16_t value = ReadLe16(bytes.data() + at);
    // Example: 0xFFFF, 0x0061, 0x0041 moves `unit` from 0 to 97, and the next value then maps a to
    // A. A 0xFFFF with no count after it is stored as an ordinary mapping.
    if (value == 0xFFFF && at + 3 < bytes.size()) {
      at += 2;
      unit += ReadLe16(bytes.data() + at);
      continue;
    }
    table[unit++] = value;
  }
  v_.upcase_ = std::move(table);
}

// Entries outside file entry sets that carry clusters (vendor allocations, unknown benign
// entries) hold them like an item does, so that they never look free or lost.
void VolumeReader::ClaimBenign(NodeId id, const uint8_t* entry, bool primary) {
  // A primary entry has its secondary count and set checksum in bytes 1 to 3, which moves its
  // flags to byte 4.
  const uint8_t flags = primary ? entry[4] : entry[1];
  const uint32_t first = ReadLe32(entry + 20);
  const uint64_t length = ReadLe64(entry + 24);
  // Without flag bit 0 the cluster and length fields have no meaning and must not be followed.
  if (!(flags & 1) || first == 0 || length == 0) return;
  const uint64_t clusters = (length + v_.geometry_.BytesPerCluster - 1) / v_.geometry_.BytesPerCluster;
  std::vector<ClusterRun> runs;
  Claim(id, first, clusters, (flags & 2) != 0, &runs);
  // Runs are kept even if the claim broke off, since owner_ already records those clusters.
  v_.heldElsewhere_.insert(v_.heldElsewhere_.end(), runs.begin(), runs.end());
}

// Turns the entry sets of one folder into nodes, claims their clusters and fills the index and
// child list. Subfolders are handed back in `subdirs` rather than entered, so the call doesn't
// recurse.
void VolumeReader::ReadDirectory(NodeId dir, std::vector<NodeId>* subdirs) {
  std::vector<uint8_t> own;
  std::vector<std::pair<uint64_t, uint64_t>> ownPieces;
  if (dir != 0 && !ReadClusters(v_.nodes_[dir].Runs, &own, &ownPieces)) {
    Problem(FormatExfatMessage(ExfatMessage::DirectoryUnreadable, PathOf(dir).c_str()));
    return;
  }
  const std::vector<uint8_t>& bytes = dir == 0 ? rootBytes_ : own;
  const std::vector<std::pair<uint64_t, uint64_t>>& pieces = dir == 0 ? rootPieces_ : ownPieces;
  // Finds the last piece that starts at or before `at`. With pieces at 0 and 4096, offset 4128
  // falls in the second, 32 bytes after its device offset. UINT64_MAX makes a piece that starts
  // exactly at `at` count as not later.
  auto deviceOffset = [&](uint64_t at) {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), std::make_pair(at, UINT64_MAX));
    --it;
    return it->second + (at - it->first);
  };
  std::unordered_set<std::wstring> seen;  // up-cased names of this folder
  const std::string dirPath = PathOf(dir);

  for (uint64_t at = 0; at + 32 <= bytes.size(); at += 32) {
    const uint8_t* e = bytes.data() + at;
    const uint8_t type = e[0];
    // The end mark closes the folder; whatever bytes follow it are leftovers and aren't looked at.
    if (type == kEntryEnd) break;
    if (!IsInUse(type)) continue;
    // Walk has already dealt with these in the root. In another folder they have no place and are
    // reported below as unknown critical entries.
    if (dir == 0 && (type == kEntryBitmap || type == kEntryUpcase || type == kEntryLabel)) continue;
    // The secondaries of a set are stepped over together with their primary, so one met here has
    // none.
    if (IsSecondary(type)) {
      Problem(FormatExfatMessage(ExfatMessage::StrayEntry, dirPath.c_str(), type,
                                 static_cast<unsigned long long>(deviceOffset(at))));
      continue;
    }
    const uint32_t secondaries = e[1];
    if (type != kEntryFile) {
      if (!IsBenign(type))
        Problem(FormatExfatMessage(ExfatMessage::UnknownCriticalEntry, dirPath.c_str(), type,
                                   static_cast<unsigned long long>(deviceOffset(at))));
      else
        ClaimBenign(dir, e, true);
      // Steps over the entry's secondaries, but not past the buffer if the count is too high. With
      // 2 secondaries this adds 64, and the loop's own 32 lands on the next set.
      at += uint64_t(std::min<uint32_t>(secondaries, uint32_t((bytes.size() - at) / 32 - 1))) * 32;
      continue;
    }
    // A File entry, its Stream Extension, its File Name entries, and perhaps benign ones.
    const uint64_t count = uint64_t(secondaries) + 1;
    // The least is a stream and one name entry. The most is a stream and 17 name entries, as 255
    // units at 15 per entry need 17.
    bool whole = secondaries >= 2 && secondaries <= 18 && at + count * 32 <= bytes.size();
    for (uint64_t k = 1; whole && k < count; ++k) whole = IsInUse(e[k * 32]) && IsSecondary(e[k * 32]);
    if (whole) whole = e[32] == kEntryStream;
    if (!whole) {
      // Only the File entry is passed over: what follows may be the start of a sound set.
      Problem(FormatExfatMessage(ExfatMessage::SetCutShort, dirPath.c_str(),
                                 static_cast<unsigned long long>(deviceOffset(at))));
      continue;
    }
    const uint8_t* stream = e + 32;
    const uint32_t nameLength = stream[3];
    uint32_t nameEntries = 0;
    while (2 + nameEntries < count && e[(2 + nameEntries) * 32] == kEntryName) ++nameEntries;
    std::wstring name;
    // Each name entry holds 15 units after its first two bytes, and nameLength cuts off the
    // padding in the last one. The name is built before the checksum is tested so that the message
    // can show it.
    for (uint32_t k = 0; k < nameEntries && name.size() < nameLength; ++k)
      for (uint32_t u = 0; u < 15 && name.size() < nameLength; ++u)
        name.push_back(static_cast<wchar_t>(ReadLe16(e + (2 + k) * 32 + 2 + u * 2)));
    const std::wstring path = v_.nodes_[dir].Path + L"\\" + name;
    const std::string pathText = Utf8Of(path);
    const uint64_t setAt = at;
    // Moved before the checks, so that each `continue` below resumes after the whole set; setAt
    // still points to its start.
    at += (count - 1) * 32;
    if (EntrySetChecksum(e, count) != ReadLe16(e + 2)) {
      Problem(FormatExfatMessage(ExfatMessage::BadSetChecksum, pathText.c_str()));
      continue;
    }
    // For example, a length of 20 with one name entry, which holds 15, can't be complete.
    if (nameLength == 0 || nameLength > nameEntries * 15) {
      Problem(FormatExfatMessage(ExfatMessage::NameTooLong, pathText.c_str(), nameLength, nameEntries));
      continue;
    }
    // All leftover entries are looked at before the set is dropped, so that each unknown one is
    // reported.
    bool critical = false;
    for (uint64_t k = 2 + nameEntries; k < count; ++k) {
      if (!IsBenign(e[k * 32])) {
        Problem(FormatExfatMessage(ExfatMessage::UnknownCriticalEntry, pathText.c_str(), e[k * 32],
                                   static_cast<unsigned long long>(deviceOffset(setAt + k * 32))));
        critical = true;
      }
    }
    if (critical) continue;
    const std::wstring upcased = v_.Upcase(name);
    std::u16string units(upcased.begin(), upcased.end());
    // The name itself passed the set checksum, so a wrong hash is reported and the item is still
    // kept.
    if (NameHash(units) != ReadLe16(stream + 4))
      Problem(FormatExfatMessage(ExfatMessage::BadNameHash, pathText.c_str()));
    if (v_.nodes_.size() >= UINT32_MAX - 1) break;

    Node node;
    node.Parent = dir;
    const uint16_t attributes = ReadLe16(e + 4);
    node.Kind = (attributes & 0x10) ? NodeKind::Directory : NodeKind::File;
    node.Info.LongName = name;
    node.Info.Attributes = ExfatAttributes(attributes);
    node.Info.CreationTime = StampToFileTime(ReadLe32(e + 8), e[20], e[22]);
    node.Info.LastWriteTime = StampToFileTime(ReadLe32(e + 12), e[21], e[23]);
    node.Info.LastAccessTime = StampToFileTime(ReadLe32(e + 16), 0, e[24]);
    const uint8_t flags = stream[1];
    node.NoFatChain = (flags & 2) != 0;
    node.FirstCluster = ReadLe32(stream + 20);
    node.DataLength = ReadLe64(stream + 24);
    // A folder shows size 0, while its real length stays in DataLength for the checks below.
    node.Info.Size = node.IsDirectory() ? 0 : node.DataLength;
    // Each entry's place is stored separately, because a set may cross from one run of the folder
    // into another and then isn't contiguous on the device.
    for (uint64_t k = 0; k < count; ++k) node.Entries.push_back(deviceOffset(setAt + k * 32));
    node.Path = path;
    const uint64_t validLength = ReadLe64(stream + 8);
    const NodeId id = v_.nodes_.size();
    v_.nodes_.push_back(std::move(node));
    Node& added = v_.nodes_.back();

    // An item with an unusable name is hidden but goes on to claim its clusters, so that they
    // don't look lost or free for another owner.
    if (!fat::IsWindowsName(name)) {
      Problem(FormatExfatMessage(ExfatMessage::BadName, pathText.c_str()));
      added.Listed = false;
    } else if (!seen.insert(upcased).second) {
      // A second set of the same name (exFAT's own checker allows it) stays hidden: the first wins.
      added.Listed = false;
    } else {
      v_.nameIndex_.emplace(ExfatVolume::IndexKey(dir, upcased), id);
    }
    const uint64_t bpc = v_.geometry_.BytesPerCluster;
    bool claimed = false;
    // At most one of these cases applies, and the claim is made just when no fault was found.
    // After a fault the item keeps its node and its place in the listing, but has no runs. An
    // empty file without a first cluster passes through all of them without a message.
    if (validLength > added.DataLength) {
      Problem(FormatExfatMessage(ExfatMessage::ValidPastSize, pathText.c_str(),
                                 static_cast<unsigned long long>(validLength),
                                 static_cast<unsigned long long>(added.DataLength)));
    } else if (added.IsDirectory() &&
               (added.DataLength == 0 || added.DataLength % bpc != 0 || added.DataLength > kMaxDirectoryBytes)) {
      Problem(FormatExfatMessage(ExfatMessage::BadDirectorySize, pathText.c_str(),
                                 static_cast<unsigned long long>(added.DataLength)));
    } else if (added.DataLength > 0 && (added.FirstCluster == 0 || !(flags & 1))) {
      Problem(FormatExfatMessage(ExfatMessage::SizeWithoutClusters, pathText.c_str(),
                                 static_cast<unsigned long long>(added.DataLength)));
    } else if (added.DataLength == 0 && added.FirstCluster != 0) {
      Problem(FormatExfatMessage(ExfatMessage::ClustersWithoutSize, pathText.c_str(), added.FirstCluster));
    } else if (added.DataLength > 0) {
      std::vector<ClusterRun> runs;
      claimed = Claim(id, added.FirstCluster, (added.DataLength + bpc - 1) / bpc, added.NoFatChain, &runs);
      Node& walked = v_.nodes_[id];
      walked.Runs = std::move(runs);
      for (const ClusterRun& run : walked.Runs) walked.ClusterTotal += run.Count;
    }
    // These come after the item's own data, so an extra entry pointing into that data is the one
    // that fails. They are claimed even if the data was not.
    for (uint64_t k = 2 + nameEntries; k < count; ++k) ClaimBenign(id, e + k * 32, false);
    Node& walked = v_.nodes_[id];
    if (walked.Listed) v_.nodes_[dir].Children.push_back(id);
    // Only a folder whose clusters were all claimed cleanly is entered.
    if (walked.IsDirectory() && claimed) subdirs->push_back(id);
  }
}

// Goes from the root outwards: claim and read it, find its special entries, load the bitmap, then
// the up-case table, then visit the folders. The bitmap comes before the table so that the table's
// clusters can be checked against it.
void VolumeReader::Walk() {
  const Geometry& g = v_.geometry_;
  owner_.assign(size_t(g.ClusterCount) + 2, kNoOwner);
  v_.nodes_.clear();
  v_.nameIndex_.clear();
  Node root;
  root.Kind = NodeKind::Root;
  root.Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
  root.FirstCluster = g.RootCluster;
  // The root must be node 0: IsAncestor stops there, and LookupHidden takes 0 to mean that a
  // metafile has no node.
  v_.nodes_.push_back(root);
  // No entry gives the root's length, so its chain is followed to the end mark. If the chain
  // breaks, the part already claimed is still read.
  Claim(0, g.RootCluster, 0, false, &v_.nodes_[0].Runs);
  for (const ClusterRun& run : v_.nodes_[0].Runs) v_.nodes_[0].ClusterTotal += run.Count;
  if (v_.nodes_[0].ClusterTotal * g.BytesPerCluster > kMaxDirectoryBytes ||
      !ReadClusters(v_.nodes_[0].Runs, &rootBytes_, &rootPieces_)) {
    Problem(FormatExfatMessage(ExfatMessage::DirectoryUnreadable, "\\"));
    rootBytes_.clear();
    // With both cleared, the walk goes on as if the root were empty.
    rootPieces_.clear();
  }

  // The root's critical entries first: names are checked through the up-case table.
  const uint8_t* bitmapEntry = nullptr;
  const uint8_t* upcaseEntry = nullptr;
  for (size_t at = 0; at + 32 <= rootBytes_.size(); at += 32) {
    const uint8_t* e = rootBytes_.data() + at;
    if (e[0] == kEntryEnd) break;
    // The first bitmap found serves until one turns up whose bit 0 matches the active FAT.
    if (e[0] == kEntryBitmap && (bitmapEntry == nullptr || (e[1] & 1) == activeFat_)) bitmapEntry = e;
    if (e[0] == kEntryUpcase && upcaseEntry == nullptr) upcaseEntry = e;
    if (e[0] == kEntryLabel && v_.label_.empty()) {
      for (uint32_t u = 0; u < std::min<uint32_t>(e[1], 11); ++u)
        v_.label_.push_back(static_cast<wchar_t>(ReadLe16(e + 2 + u * 2)));
    }
  }
  // One bit per cluster, rounded up: 1001 clusters need 126 bytes.
  const uint64_t bitmapBytes = (uint64_t(g.ClusterCount) + 7) / 8;
  v_.bitmap_.assign(static_cast<size_t>(bitmapBytes), 0xFF);  // without a bitmap nothing is free
  if (!bitmapEntry) {
    Problem(FormatExfatMessage(ExfatMessage::NoBitmap));
  } else {
    v_.bitmapNode_ = AddMetafile(NodeKind::Bitmap, bitmapEntry, L"$Bitmap");
    const Node& node = v_.nodes_[v_.bitmapNode_];
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    if (node.DataLength < bitmapBytes) {
      Problem(FormatExfatMessage(ExfatMessage::BitmapTooSmall, static_cast<unsigned long long>(node.DataLength),
                                 g.ClusterCount, static_cast<unsigned long long>(bitmapBytes)));
    } else if (node.ClusterTotal * g.BytesPerCluster < bitmapBytes || !ReadClusters(node.Runs, &bytes, &pieces)) {
      Problem(FormatExfatMessage(ExfatMessage::DirectoryUnreadable, "\\$Bitmap"));
    } else {
      std::copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bitmapBytes), v_.bitmap_.begin());
      // From here on ClaimOne refuses clusters that the bitmap shows as free.
      haveBitmap_ = true;
      // What was claimed before the bitmap was known must be marked in it too.
      for (NodeId id : {NodeId(0), v_.bitmapNode_})
        for (const ClusterRun& run : v_.nodes_[id].Runs)
          for (uint32_t c = run.FirstCluster; c < run.FirstCluster + run.Count; ++c)
            if (!v_.ClusterAllocated(c)) Problem(FormatExfatMessage(ExfatMessage::NotAllocated, PathOf(id).c_str(), c));
    }
  }
  if (!upcaseEntry) {
    Problem(FormatExfatMessage(ExfatMessage::NoUpcase));
  } else {
    // Stored before ReadUpcase, which compares the table's bytes with it.
    upcaseChecksum_ = ReadLe32(upcaseEntry + 4);
    v_.upcaseNode_ = AddMetafile(NodeKind::Upcase, upcaseEntry, L"$Upcase");
    ReadUpcase();
  }

  // Iterative, so that a deep hostile tree cannot exhaust the stack.
  std::vector<NodeId> pending{0};
  while (!pending.empty()) {
    const NodeId dir = pending.back();
    pending.pop_back();
    std::vector<NodeId> subdirs;
    ReadDirectory(dir, &subdirs);
    // Pushed in reverse, so that the first subfolder is taken off the stack first and the visit
    // follows the order on disk.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(*it);
  }
}

// Leaked clusters are marked used but were claimed by nothing in the walk. They are counted
// without being a problem, so they alone don't make the device read-only.
void VolumeReader::Finish() {
  const Geometry& g = v_.geometry_;
  uint64_t used = 0, leaked = 0;
  for (uint32_t c = 2; c < g.ClusterCount + 2; ++c) {
    if (!v_.ClusterAllocated(c)) continue;
    ++used;
    if (owner_[c] == kNoOwner) ++leaked;
  }
  v_.freeClusters_ = g.ClusterCount - used;
  v_.leakedClusters_ = leaked;
  // This extra line goes in past the limit on purpose, giving at most 21 lines.
  if (problemCount_ > kMaxProblems && problems_)
    problems_->push_back(
        FormatExfatMessage(ExfatMessage::MoreProblems, static_cast<unsigned long long>(problemCount_ - kMaxProblems)));
  if (problemCount_ > 0) v_.device_->MakeReadOnly();
}

// `error` is set just on failure and `problems` just on success, and either may be null. The
// reader lives for this call alone; what it learned stays in the volume.
std::shared_ptr<ExfatVolume> ExfatVolume::Open(std::shared_ptr<BlockDevice> device, std::vector<std::string>* problems,
                                               std::string* error) {
  std::shared_ptr<ExfatVolume> volume(new ExfatVolume(std::move(device)));
  std::vector<std::string> found;
  VolumeReader reader(volume.get(), &found);
  std::string reason;
  if (!reader.ReadBoot(&reason)) {
    if (error) *error = reason;
    return nullptr;
  }
  reader.Walk();
  reader.Finish();
  if (problems) *problems = std::move(found);
  return volume;
}

// The name must come from Upcase, or the lookup will miss. Folder 5 and "A.TXT" give the key
// 5\A.TXT.
std::wstring ExfatVolume::IndexKey(NodeId directory, const std::wstring& upcased) {
  // A backslash never appears in a listed name, so it separates the folder from the name.
  return std::to_wstring(directory) + L'\\' + upcased;
}

// `count` is the number of clusters wanted on entry and delivered on return; bit 0 of `out` stands
// for cluster start + 2. The buffer needs one byte for each 8 clusters, rounded up. A start past
// the end succeeds with a count of 0.
DWORD ExfatVolume::ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) {
  const uint64_t total = geometry_.ClusterCount;
  if (start >= total) {
    *count = 0;
    return 0;
  }
  const uint64_t n = std::min(*count, total - start);
  const uint64_t bytes = (n + 7) / 8;
  // start is a multiple of 8: the volume's own bitmap bytes are the answer.
  std::memcpy(out, bitmap_.data() + start / 8, static_cast<size_t>(bytes));
  // Clears the bits past the last cluster delivered: for 13 clusters the second byte keeps its low
  // 5 bits, mask 0x1F.
  if (n % 8 != 0) out[bytes - 1] = static_cast<uint8_t>(out[bytes - 1] & ((1u << (n % 8)) - 1));
  *count = n;
  return 0;
}

// Both the index and the query go through Upcase, so case doesn't matter. Items hidden for a bad
// or duplicate name aren't in the index and give NameNotFound.
DWORD ExfatVolume::Lookup(NodeId directory, const std::wstring& name, NodeId* out) {
  if (directory >= nodes_.size()) return ErrorOf(ExfatMessage::NoSuchNode);
  if (!nodes_[directory].IsDirectory()) return ErrorOf(ExfatMessage::NotADirectory);
  const auto found = nameIndex_.find(IndexKey(directory, Upcase(name)));
  if (found == nameIndex_.end()) return ErrorOf(ExfatMessage::NameNotFound);
  *out = found->second;
  return 0;
}

DWORD ExfatVolume::LookupHidden(const std::wstring& path, NodeId* out) {
  const std::wstring wanted = Upcase(path);
  // Node number 0 is the root, so here it means that the volume had no such entry. The path is
  // compared with the bare name, in any case: $bitmap matches, but a leading backslash doesn't.
  for (NodeId id : {bitmapNode_, upcaseNode_}) {
    if (id != 0 && Upcase(nodes_[id].Info.LongName) == wanted) {
      *out = id;
      return 0;
    }
  }
  return ErrorOf(ExfatMessage::NameNotFound);
}

// Lists the children that the walk accepted, in the order of their entries on disk; hidden items
// were left out there.
DWORD ExfatVolume::List(NodeId directory, std::vector<DirEntry>* out) {
  if (directory >= nodes_.size()) return ErrorOf(ExfatMessage::NoSuchNode);
  const Node& dir = nodes_[directory];
  if (!dir.IsDirectory()) return ErrorOf(ExfatMessage::NotADirectory);
  out->clear();
  out->reserve(dir.Children.size());
  for (NodeId child : dir.Children) out->push_back({child, nodes_[child].Info});
  return 0;
}

DWORD ExfatVolume::Info(NodeId node, NodeInfo* out) {
  if (node >= nodes_.size()) return ErrorOf(ExfatMessage::NoSuchNode);
  *out = nodes_[node].Info;
  return 0;
}

// startVcn counts clusters from the item's start. The runs hold what Claim obtained, so an item
// with a broken chain maps just its leading clusters.
DWORD ExfatVolume::Extents(NodeId id, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out,
                           uint64_t* firstVcn, bool* more) {
  if (id >= nodes_.size()) return ErrorOf(ExfatMessage::NoSuchNode);
  const Node& node = nodes_[id];
  if (!RunsToExtents(node.Runs, startVcn, maxRuns, out, firstVcn, more)) return ErrorOf(ExfatMessage::PastEnd);
  return 0;
}

}  // namespace posix::exfat
