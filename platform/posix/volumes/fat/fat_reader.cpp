// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a FAT volume: the boot sector, the first FAT, and a walk of every directory that checks
// chains and names before anything may be written.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "platform/posix/little_endian.h"
#include "platform/posix/utf16_text.h"
#include "platform/posix/volumes/fat/fat_findings.h"
#include "platform/posix/volumes/fat/fat_names.h"
#include "platform/posix/volumes/fat/fat_volume.h"

namespace posix::fat {

namespace {

// Opens a FAT volume in a fixed order: ReadBoot fills the geometry, the label and the in-memory
// FAT, CheckLayout tests them, Walk builds the node tree from the directories, CheckClusters
// compares that tree with the FAT, and Finish derives the bitmap and the free count. Only ReadBoot
// can refuse a volume. What the later steps find goes through Problem, and a single problem is
// enough to make the device read-only while the volume still opens. FollowChain and ReadDirectory
// share owner_, which gives a cluster to the first node that reaches it and so stops loops and
// shared chains.
constexpr size_t kMaxProblems = 20;         // lines kept; the rest are counted
constexpr uint64_t kMaxDirEntries = 65536;  // Windows' limit per folder
// Node ids are stored in owner_ as 32-bit values; ReadDirectory stops adding nodes before an id
// could equal this mark.
constexpr uint32_t kNoOwner = UINT32_MAX;

// v & (v - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8. Zero would pass that
// test, so it is ruled out first.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// FAT keeps local wall-clock time; the process's time zone turns it into UTC.
FILETIME LocalToFileTime(uint16_t date, uint16_t time, uint32_t centiseconds) {
  // A zero FILETIME is the answer for a date that is absent or cannot be converted. The date packs
  // 7 bits of year since 1980, 4 of month and 5 of day: 0x5A21 gives year 45, month 1, day 1,
  // which is 1 January 2025.
  FILETIME result{0, 0};
  const int day = date & 0x1F;
  const int month = (date >> 5) & 0x0F;
  const int year = 1980 + (date >> 9);
  if (date == 0 || day == 0 || month == 0 || month > 12) return result;
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  // The bit fields can hold more than a clock shows, so each is capped. Seconds are stored in
  // steps of two: a stored 30 would be 60 and becomes 59, which keeps mktime from carrying into
  // the next minute.
  local.tm_hour = std::min((time >> 11) & 0x1F, 23);
  local.tm_min = std::min((time >> 5) & 0x3F, 59);
  local.tm_sec = std::min((time & 0x1F) * 2, 59);
  // A negative value lets mktime decide whether daylight saving time applied on that date.
  local.tm_isdst = -1;
  const time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return result;
  // Moves the epoch from 1970 to 1601 and counts in units of 100 ns. A hundredth of a second is
  // 100000 units, so a creation byte of 150 adds 1.5 seconds to the even second from the time
  // field.
  const int64_t ticks = (static_cast<int64_t>(seconds) + 11644473600LL) * 10000000LL +
                        static_cast<int64_t>(std::min(centiseconds, 199u)) * 100000LL;
  if (ticks < 0) return result;
  result.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  result.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return result;
}

// Maps the entry's bits one by one. The volume label bit, 0x08, has no counterpart here, and an
// entry with none of the mapped bits gets FILE_ATTRIBUTE_NORMAL, which Windows uses only on its
// own.
DWORD FatAttributes(uint8_t attr) {
  DWORD out = 0;
  if (attr & 0x01) out |= FILE_ATTRIBUTE_READONLY;
  if (attr & 0x02) out |= FILE_ATTRIBUTE_HIDDEN;
  if (attr & 0x04) out |= FILE_ATTRIBUTE_SYSTEM;
  if (attr & 0x10) out |= FILE_ATTRIBUTE_DIRECTORY;
  if (attr & 0x20) out |= FILE_ATTRIBUTE_ARCHIVE;
  return out == 0 ? FILE_ATTRIBUTE_NORMAL : out;
}

// Labels are padded with spaces to 11 bytes; only the trailing ones go, so spaces inside a label
// stay.
std::wstring TrimmedOemLabel(const uint8_t* bytes) {
  std::wstring label = OemText(bytes, 11);
  while (!label.empty() && label.back() == L' ') label.pop_back();
  return label;
}

}  // namespace

// Judges by the first 512 bytes alone, which the caller must supply. Neither the jump nor the 55
// AA signature is required by itself: a jump needs the FAT text or plausible fields beside it, and
// a signature needs plausible fields. ReadBoot later applies the stricter tests.
bool IsFatBootSector(const uint8_t* s) {
  const bool jump = s[0] == 0xEB || s[0] == 0xE9 || s[0] == 0xE8;
  const bool signature = s[510] == 0x55 && s[511] == 0xAA;
  // The type text lies at offset 54 on FAT12 and FAT16 and at 82 on FAT32, whose boot fields are
  // longer.
  const bool fatName = std::equal(s + 54, s + 57, reinterpret_cast<const uint8_t*>("FAT")) ||
                       std::equal(s + 82, s + 85, reinterpret_cast<const uint8_t*>("FAT"));
  const uint32_t bytesPerSector = ReadLe16(s + 11);
  const uint8_t media = s[21];
  const bool plausible = IsPowerOfTwo(bytesPerSector) && bytesPerSector >= 512 && bytesPerSector <= 4096 &&
                         IsPowerOfTwo(s[13]) && ReadLe16(s + 14) != 0 && s[16] != 0 && (media == 0xF0 || media >= 0xF8);
  return (jump && (fatName || plausible)) || (signature && plausible);
}

// Reads the volume into a FatVolume: one pass over the boot sector, the FAT and every directory.
class VolumeReader {
 public:
  VolumeReader(FatVolume* volume, std::vector<std::string>* problems) : v_(*volume), problems_(problems) {}

  bool ReadBoot(std::string* error);
  void CheckLayout();
  void Walk();
  void CheckClusters();
  void Finish();

 private:
  // Counts even when the line is not kept, because Finish decides on read-only from the count and
  // not from the list.
  void Problem(std::string line) {
    ++problemCount_;
    if (problems_ && problems_->size() < kMaxProblems) problems_->push_back(std::move(line));
  }
  // Tells whether the whole cluster lies inside the device; an image cut short can have valid
  // cluster numbers with no bytes behind them.
  bool ClusterReadable(uint32_t cluster) const {
    return v_.geometry_.ClusterOffset(cluster) + v_.geometry_.BytesPerCluster <= v_.device_->Size();
  }
  std::string PathOf(NodeId node) const { return Utf8Of(v_.nodes_[node].Path.empty() ? L"\\" : v_.nodes_[node].Path); }
  void FollowChain(NodeId node);
  void ReadDirectory(NodeId dir, std::vector<NodeId>* subdirs);
  // Climbs the parents from node, which counts as its own ancestor. The loop stops at the root
  // without testing it, so the last line answers for candidate 0, which is above everything.
  bool IsAncestor(NodeId candidate, NodeId node) const {
    for (NodeId n = node; n != 0; n = v_.nodes_[n].Parent)
      if (n == candidate) return true;
    return candidate == 0;
  }

  FatVolume& v_;
  std::vector<std::string>* problems_;
  uint64_t problemCount_ = 0;
  std::vector<uint32_t> owner_;  // per cluster: the node whose chain holds it
};

// Checks each field before the arithmetic that depends on it, so a zero sector or cluster size
// never becomes a divisor. On false, error is set and the volume is only partly filled.
bool VolumeReader::ReadBoot(std::string* error) {
  Geometry& g = v_.geometry_;
  uint8_t s[512];
  if (v_.device_->Size() < 512 || v_.device_->Read(0, s, sizeof(s)) != 0) {
    *error = FormatFatMessage(FatMessage::NoBootSector);
    return false;
  }
  g.BytesPerSector = ReadLe16(s + 11);
  if (g.BytesPerSector != 512 && g.BytesPerSector != 1024 && g.BytesPerSector != 2048 && g.BytesPerSector != 4096) {
    *error = FormatFatMessage(FatMessage::BadBytesPerSector, g.BytesPerSector);
    return false;
  }
  g.SectorsPerCluster = s[13];
  // Both limits matter together: 64 sectors of 4096 bytes make exactly 256 KiB and pass, while 128
  // of them make 512 KiB and fail.
  if (!IsPowerOfTwo(g.SectorsPerCluster) || g.SectorsPerCluster > 128 ||
      g.SectorsPerCluster * g.BytesPerSector > 256 * 1024) {
    *error = FormatFatMessage(FatMessage::BadSectorsPerCluster, g.SectorsPerCluster);
    return false;
  }
  g.BytesPerCluster = g.SectorsPerCluster * g.BytesPerSector;
  g.ReservedSectors = ReadLe16(s + 14);
  if (g.ReservedSectors == 0) {
    *error = FormatFatMessage(FatMessage::BadReservedSectors);
    return false;
  }
  g.FatCount = s[16];
  if (g.FatCount < 1 || g.FatCount > 4) {
    *error = FormatFatMessage(FatMessage::BadFatCount, g.FatCount);
    return false;
  }
  g.RootEntries = ReadLe16(s + 17);
  // The 16-bit sector count is used unless it is zero; larger volumes keep theirs in the 32-bit
  // field.
  g.TotalSectors = ReadLe16(s + 19) ? ReadLe16(s + 19) : ReadLe32(s + 32);
  const uint32_t fat16Size = ReadLe16(s + 22);
  // A zero 16-bit FAT size marks FAT32, which keeps its size in a 32-bit field at offset 36.
  const bool fat32 = fat16Size == 0;
  g.SectorsPerFat = fat32 ? ReadLe32(s + 36) : fat16Size;
  if (g.SectorsPerFat == 0) {
    *error = FormatFatMessage(FatMessage::BadFatSize);
    return false;
  }
  // FAT32 keeps its root in a cluster chain and must have no fixed root entries; FAT12 and FAT16
  // have only the fixed root and need some.
  if ((fat32 && g.RootEntries != 0) || (!fat32 && g.RootEntries == 0)) {
    *error = FormatFatMessage(FatMessage::BadRootEntries, g.RootEntries);
    return false;
  }
  // A root that ends inside a sector still takes that whole sector, hence the rounding up. The
  // sums are 64-bit because the FAT sizes multiplied by the copies can pass 32 bits.
  const uint64_t rootSectors = (g.RootDirBytes() + g.BytesPerSector - 1) / g.BytesPerSector;
  const uint64_t dataStart = uint64_t(g.ReservedSectors) + uint64_t(g.FatCount) * g.SectorsPerFat + rootSectors;
  // The first comparison has to come first: the fields are unsigned, and the subtraction would
  // wrap if the data area began past the end.
  if (g.TotalSectors <= dataStart || (g.TotalSectors - dataStart) / g.SectorsPerCluster == 0) {
    *error = FormatFatMessage(FatMessage::BadTotalSectors, static_cast<unsigned long long>(g.TotalSectors),
                              static_cast<unsigned long long>(dataStart));
    return false;
  }
  const uint64_t clusters = (g.TotalSectors - dataStart) / g.SectorsPerCluster;
  if (fat32) {
    g.Type = FatType::Fat32;
    // Cluster numbers start at 2, so this many clusters end at number 0x0FFFFFF6, just below the
    // mark for a bad cluster, 0x0FFFFFF7.
    if (clusters > 0x0FFFFFF5) {
      *error = FormatFatMessage(FatMessage::TooManyClusters,
                                static_cast<unsigned>(std::min<uint64_t>(clusters, UINT32_MAX)), "FAT32");
      return false;
    }
  } else if (clusters < 4085) {
    g.Type = FatType::Fat12;
  } else if (clusters < 65525) {
    g.Type = FatType::Fat16;
  } else {
    *error = FormatFatMessage(FatMessage::TooManyClusters,
                              static_cast<unsigned>(std::min<uint64_t>(clusters, UINT32_MAX)), "FAT16");
    return false;
  }
  g.ClusterCount = static_cast<uint32_t>(clusters);
  g.DataOffset = dataStart * g.BytesPerSector;
  const uint64_t entryBits = g.Type == FatType::Fat12 ? 12 : g.Type == FatType::Fat16 ? 16 : 32;
  // The table needs two entries more than there are clusters, as entries 0 and 1 belong to none. A
  // FAT12 table of 512 bytes holds 4096 / 12 = 341 whole entries and so serves at most 339
  // clusters.
  if (g.FatBytes() * 8 / entryBits < uint64_t(g.ClusterCount) + 2) {
    *error = FormatFatMessage(FatMessage::FatTooSmall, g.SectorsPerFat, g.ClusterCount);
    return false;
  }
  const uint64_t size = v_.device_->Size();
  // The offset of the copy after the last one is the end of the FAT area. Testing it here also
  // bounds the allocation of fatBytes below by the size of the device.
  if (g.FatOffset(g.FatCount) > size) {
    *error = FormatFatMessage(FatMessage::FatBeyondImage, static_cast<unsigned long long>(g.FatOffset(g.FatCount)),
                              static_cast<unsigned long long>(size));
    return false;
  }
  if (!fat32 && g.RootDirOffset() + g.RootDirBytes() > size) {
    *error = FormatFatMessage(FatMessage::RootBeyondImage,
                              static_cast<unsigned long long>(g.RootDirOffset() + g.RootDirBytes()),
                              static_cast<unsigned long long>(size));
    return false;
  }
  if (fat32) {
    // Only 28 bits of a FAT32 cluster number count. Walk starts the root's chain from this value.
    g.RootCluster = ReadLe32(s + 44) & 0x0FFFFFFF;
    if (g.RootCluster < 2 || g.RootCluster >= g.ClusterCount + 2) {
      *error = FormatFatMessage(FatMessage::BadRootCluster, g.RootCluster);
      return false;
    }
    g.FsInfoSector = ReadLe16(s + 48);
    g.SerialNumber = ReadLe32(s + 67);
    // The byte 0x29 says that the label field after it is present. This label is provisional: a
    // label entry in the root directory replaces it during the walk.
    v_.label_ = s[66] == 0x29 ? TrimmedOemLabel(s + 71) : std::wstring();
  } else {
    g.SerialNumber = ReadLe32(s + 39);
    v_.label_ = s[38] == 0x29 ? TrimmedOemLabel(s + 43) : std::wstring();
  }
  // Formatting tools write this text when no label was given, so it counts as none.
  if (v_.label_ == L"NO NAME") v_.label_.clear();

  std::vector<uint8_t> fatBytes(static_cast<size_t>(g.FatBytes()));
  if (v_.device_->Read(g.FatOffset(0), fatBytes.data(), fatBytes.size()) != 0) {
    *error = FormatFatMessage(FatMessage::ReadFailed);
    return false;
  }
  v_.fat_ = FatTable(g.Type, std::move(fatBytes));

  // The FSInfo sector is optional: 0 and 0xFFFF mean there is none. Its offset is kept only if it
  // lies in the reserved area, can be read and carries both of its signatures; otherwise the
  // volume opens without it and no problem is noted.
  if (fat32 && g.FsInfoSector != 0 && g.FsInfoSector != 0xFFFF && g.FsInfoSector < g.ReservedSectors) {
    uint8_t info[512];
    const uint64_t at = uint64_t(g.FsInfoSector) * g.BytesPerSector;
    if (v_.device_->Read(at, info, sizeof(info)) == 0 && ReadLe32(info) == 0x41615252 &&
        ReadLe32(info + 484) == 0x61417272)
      v_.fsInfoOffset_ = at;
  }
  // A short image is reported but not refused, so whatever lies in the part that exists can still
  // be read.
  if (g.VolumeBytes() > size) {
    Problem(FormatFatMessage(FatMessage::Truncated, static_cast<unsigned long long>(g.VolumeBytes()),
                             static_cast<unsigned long long>(size)));
  }
  return true;
}

// Claims the node's clusters in owner_ and merges neighbours into Runs: the chain 5, 6, 7, 10
// becomes {5, 3} and {10, 1}. Each round either stops or claims a cluster nobody held, so the loop
// ends on any FAT content. When it stops early, the runs gathered so far stay. The first cluster
// is range-checked like the rest, so a zero one would be reported; ReadDirectory does not call
// this for it.
void VolumeReader::FollowChain(NodeId id) {
  Node& node = v_.nodes_[id];
  const Geometry& g = v_.geometry_;
  uint32_t cluster = node.FirstCluster;
  bool broken = true;  // until the chain reaches its end marker
  while (true) {
    // This has to precede the other tests, as the number is used to compute an offset and to index
    // owner_.
    if (cluster < 2 || cluster >= g.ClusterCount + 2) {
      Problem(FormatFatMessage(FatMessage::ChainOutside, PathOf(id).c_str(), cluster));
      break;
    }
    if (!ClusterReadable(cluster)) {
      Problem(FormatFatMessage(FatMessage::ChainBeyondImage, PathOf(id).c_str(), cluster));
      break;
    }
    // A cluster the FAT calls free or bad is not part of the chain that points at it.
    const uint32_t next = v_.fat_.Get(cluster);
    if (next == 0) {
      Problem(FormatFatMessage(FatMessage::ChainFree, PathOf(id).c_str(), cluster));
      break;
    }
    if (v_.fat_.IsBad(next)) {
      Problem(FormatFatMessage(FatMessage::ChainBad, PathOf(id).c_str(), cluster));
      break;
    }
    // The owner is looked up before the cluster joins a run, so a cluster is in the runs of one
    // node at most. Meeting the node's own id means the chain came back to itself.
    const uint32_t owner = owner_[cluster];
    if (owner == id) {
      Problem(FormatFatMessage(FatMessage::ChainLoops, PathOf(id).c_str(), cluster));
      break;
    }
    if (owner != kNoOwner) {
      // A folder that starts on a cluster of one of its ancestors would contain itself, which gets
      // its own message; any other shared cluster is a cross link.
      if (node.IsDirectory && cluster == node.FirstCluster && IsAncestor(owner, node.Parent))
        Problem(FormatFatMessage(FatMessage::DirectoryLoop, PathOf(id).c_str(), PathOf(owner).c_str()));
      else
        Problem(FormatFatMessage(FatMessage::CrossLinked, PathOf(owner).c_str(), PathOf(id).c_str(), cluster));
      break;
    }
    owner_[cluster] = static_cast<uint32_t>(id);
    if (!node.Runs.empty() && node.Runs.back().FirstCluster + node.Runs.back().Count == cluster)
      ++node.Runs.back().Count;
    else
      node.Runs.push_back({cluster, 1});
    ++node.ClusterTotal;
    if (v_.fat_.IsEnd(next)) {
      broken = false;
      break;
    }
    cluster = next;
  }
  // A broken chain, or clusters on a file of size 0, was reported already; the length says no more.
  if (!node.IsDirectory && !broken && node.Info.Size > 0) {
    // Rounds up to whole clusters: 5000 bytes in clusters of 4096 need 2. A chain of 3 is then too
    // long and a chain of 1 too short.
    const uint64_t needed = (node.Info.Size + g.BytesPerCluster - 1) / g.BytesPerCluster;
    if (node.ClusterTotal > needed)
      Problem(FormatFatMessage(FatMessage::ChainPastSize, PathOf(id).c_str(),
                               static_cast<unsigned long long>(node.ClusterTotal),
                               static_cast<unsigned long long>(node.Info.Size)));
    else if (node.ClusterTotal < needed && node.ClusterTotal > 0)
      Problem(FormatFatMessage(FatMessage::ChainShort, PathOf(id).c_str(),
                               static_cast<unsigned long long>(node.ClusterTotal),
                               static_cast<unsigned long long>(node.Info.Size)));
  }
}

// Loads the whole folder into memory, then turns its 32-byte entries into nodes in disk order.
// Adding a node may move the nodes_ vector, so the folder itself is indexed anew at each use and
// never held by reference.
void VolumeReader::ReadDirectory(NodeId dir, std::vector<NodeId>* subdirs) {
  const Geometry& g = v_.geometry_;
  // The folder's bytes and the device offset of each of its pieces.
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // (offset in bytes, device offset)
  // The root of FAT12 and FAT16 is a fixed area outside the clusters and has no chain; every other
  // folder is read through the runs that FollowChain gathered.
  if (dir == 0 && g.Type != FatType::Fat32) {
    bytes.resize(static_cast<size_t>(g.RootDirBytes()));
    pieces.push_back({0, g.RootDirOffset()});
    if (v_.device_->Read(g.RootDirOffset(), bytes.data(), bytes.size()) != 0) {
      Problem(FormatFatMessage(FatMessage::DirectoryUnreadable, PathOf(dir).c_str()));
      return;
    }
  } else {
    const uint64_t total = v_.nodes_[dir].ClusterTotal * g.BytesPerCluster;
    // 65536 entries of 32 bytes are 2 MiB. A longer folder is reported and not read at all, which
    // also limits the memory taken by a damaged chain.
    if (total / 32 > kMaxDirEntries) {
      Problem(FormatFatMessage(FatMessage::DirectoryTooLarge, PathOf(dir).c_str()));
      return;
    }
    bytes.resize(static_cast<size_t>(total));
    uint64_t at = 0;
    for (const ClusterRun& run : v_.nodes_[dir].Runs) {
      const uint64_t length = uint64_t(run.Count) * g.BytesPerCluster;
      pieces.push_back({at, g.ClusterOffset(run.FirstCluster)});
      if (v_.device_->Read(g.ClusterOffset(run.FirstCluster), bytes.data() + at, static_cast<size_t>(length)) != 0) {
        Problem(FormatFatMessage(FatMessage::DirectoryUnreadable, PathOf(dir).c_str()));
        return;
      }
      at += length;
    }
  }
  {
    const NodeId parent = v_.nodes_[dir].Parent;
    // The fifth value is the cluster that the folder's ".." entry is expected to name. FAT writes
    // 0 there when the parent is the root, even on FAT32, where the root has a cluster of its own.
    const FolderSlots slots{bytes.data(),
                            bytes.size(),
                            dir == 0,
                            v_.nodes_[dir].FirstCluster,
                            dir == 0 || parent == 0 ? 0 : v_.nodes_[parent].FirstCluster,
                            PathOf(dir)};
    std::vector<std::string> findings;
    CheckFolderSlots(g, slots, &findings);
    for (std::string& finding : findings) Problem(std::move(finding));
  }
  // Finds the last piece that starts at or before the position. UINT64_MAX makes a piece starting
  // exactly there count as before it. With pieces at 0 and 4096, position 4128 lies 32 bytes into
  // the second. The first piece starts at 0, so stepping back is valid.
  auto deviceOffset = [&](uint64_t at) {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), std::make_pair(at, UINT64_MAX));
    --it;
    return it->second + (at - it->first);
  };

  std::unordered_map<std::wstring, NodeId> seen;  // folded long and short names of this folder
  std::wstring longName;
  std::vector<uint64_t> longEntries;
  int expectOrdinal = 0;  // next long-name ordinal expected, 0 when no sequence is open
  uint8_t longChecksum = 0;
  std::vector<uint16_t> units;
  bool labelSeen = false;

  for (uint64_t at = 0; at + 32 <= bytes.size(); at += 32) {
    const uint8_t* e = bytes.data() + at;
    // A zero first byte ends the folder: no entry after it is in use, whatever bytes follow.
    if (e[0] == 0x00) break;
    // A deleted entry also ends an open long name, whose parts must directly precede their short
    // entry.
    if (e[0] == 0xE5) {
      expectOrdinal = 0;
      continue;
    }
    const uint8_t attr = e[11];
    // Must be tested before the label bit, since 0x0F includes 0x08.
    if ((attr & 0x3F) == 0x0F) {
      const int ordinal = e[0] & 0x1F;
      // The flag 0x40 marks the highest part, which comes first on disk. A name of 20 characters
      // is stored as ordinal 2 and then 1, with room for 26 units here; the part with the flag
      // sets both the count and the checksum.
      if (e[0] & 0x40) {
        expectOrdinal = ordinal;
        longChecksum = e[13];
        units.assign(static_cast<size_t>(ordinal) * 13, 0xFFFF);
        longEntries.clear();
      }
      // A part out of order or with another checksum drops the whole sequence, and the file then
      // goes by its short name.
      if (ordinal == 0 || ordinal != expectOrdinal || e[13] != longChecksum) {
        expectOrdinal = 0;
        continue;
      }
      static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      // Part n fills the units from (n - 1) * 13 on, so the name comes together in reading order
      // although its parts arrive backwards.
      for (int i = 0; i < 13; ++i) units[static_cast<size_t>(ordinal - 1) * 13 + i] = ReadLe16(e + kOffsets[i]);
      longEntries.push_back(deviceOffset(at));
      expectOrdinal = ordinal - 1;
      if (expectOrdinal == 0) expectOrdinal = -1;  // complete: the short entry comes next
      continue;
    }
    // The checksum ties the long name to this very short entry. If a program unaware of long names
    // replaced the short entry, the sums normally differ and the stale long name is ignored.
    const bool haveLong = expectOrdinal == -1 && ShortNameChecksum(e) == longChecksum;
    expectOrdinal = 0;
    if (attr & 0x08) {
      if (dir == 0 && !labelSeen) {
        v_.label_ = TrimmedOemLabel(e);  // the root's label entry is the one Windows shows
        labelSeen = true;
      }
      continue;
    }
    const bool isDir = (attr & 0x10) != 0;
    // The entries "." and ".." point back at this folder and its parent; following them would
    // report shared clusters in every healthy subfolder.
    if (e[0] == '.' && isDir) {
      const bool dot = e[1] == ' ' || (e[1] == '.' && e[2] == ' ');
      if (dot) continue;
    }
    if (v_.nodes_.size() >= UINT32_MAX - 1) break;
    Node node;
    node.Parent = dir;
    node.IsDirectory = isDir;
    // The upper half of the cluster number exists only on FAT32, so the other types ignore those
    // two bytes.
    node.FirstCluster = ReadLe16(e + 26) | (g.Type == FatType::Fat32 ? uint32_t(ReadLe16(e + 20)) << 16 : 0);
    // A folder's length comes from its chain, so the size field of its entry is not used.
    node.Info.Size = isDir ? 0 : ReadLe32(e + 28);
    node.Info.Attributes = FatAttributes(attr);
    // The creation time's extra byte holds 0..199 hundredths: the odd second lives there.
    node.Info.CreationTime = LocalToFileTime(ReadLe16(e + 16), ReadLe16(e + 14), e[13]);
    // FAT keeps only a date for the last access, so the time is local midnight.
    node.Info.LastAccessTime = LocalToFileTime(ReadLe16(e + 18), 0, 0);
    node.Info.LastWriteTime = LocalToFileTime(ReadLe16(e + 24), ReadLe16(e + 22), 0);
    const std::wstring shortName = ShortEntryName(e, 0, false);
    if (haveLong) {
      // A zero unit ends the name and padding follows it. A name that fills its last part exactly,
      // such as one of 13 characters, has no zero, and the loop then ends with the units.
      for (uint16_t unit : units) {
        if (unit == 0x0000) break;
        longName.push_back(static_cast<wchar_t>(unit));
      }
      node.Info.LongName = longName;
      node.Info.ShortName = shortName;
      node.Entry.LongEntries = longEntries;  // on-disk order
    } else {
      // Without a long name, the case flags shape the displayed name and ShortName stays empty,
      // which the name checks below rely on.
      node.Info.LongName = ShortEntryName(e, e[12], true);
    }
    longName.clear();
    longEntries.clear();
    node.Entry.ShortEntry = deviceOffset(at);
    node.Path = v_.nodes_[dir].Path + L"\\" + node.Info.LongName;

    const NodeId id = v_.nodes_.size();
    v_.nodes_.push_back(std::move(node));
    Node& added = v_.nodes_.back();

    // A node with a name Windows cannot hold, or one already taken, is not listed or indexed. It
    // still exists and its chain is still followed, so its clusters have an owner.
    if (!IsWindowsName(added.Info.LongName) ||
        (!added.Info.ShortName.empty() && !IsWindowsName(added.Info.ShortName))) {
      Problem(FormatFatMessage(FatMessage::BadName, PathOf(id).c_str()));
      added.Listed = false;
    } else {
      const std::wstring foldedLong = FoldName(added.Info.LongName);
      const std::wstring foldedShort = FoldName(added.Info.ShortName);
      // Long and short names share one space: a file whose long name equals another's short name
      // clashes too. An empty short name is skipped, or all files without one would clash.
      const bool clash = seen.count(foldedLong) || (!foldedShort.empty() && seen.count(foldedShort));
      if (clash) {
        Problem(FormatFatMessage(FatMessage::DuplicateName, PathOf(id).c_str()));
        added.Listed = false;
      } else {
        seen.emplace(foldedLong, id);
        v_.nameIndex_.emplace(FatVolume::IndexKey(dir, foldedLong), id);
        if (!foldedShort.empty()) {
          seen.emplace(foldedShort, id);
          v_.nameIndex_.emplace(FatVolume::IndexKey(dir, foldedShort), id);
        }
      }
    }

    // First cluster 0 means no data. That is right for an empty file, a problem for a file with a
    // size, and always one for a folder, which needs at least one cluster.
    if (added.FirstCluster == 0) {
      if (added.IsDirectory)
        Problem(FormatFatMessage(FatMessage::DirectoryAtRoot, PathOf(id).c_str()));
      else if (added.Info.Size > 0)
        Problem(FormatFatMessage(FatMessage::SizeWithoutClusters, PathOf(id).c_str(),
                                 static_cast<unsigned long long>(added.Info.Size)));
    } else if (!added.IsDirectory && added.Info.Size == 0) {
      Problem(FormatFatMessage(FatMessage::ClustersWithoutSize, PathOf(id).c_str(), added.FirstCluster));
      FollowChain(id);
    } else {
      FollowChain(id);
    }
    Node& walked = v_.nodes_[id];
    if (walked.Listed) v_.nodes_[dir].Children.push_back(id);
    // Only a folder whose own chain was claimed cleanly is entered: anything else would re-read a
    // folder already walked.
    if (walked.IsDirectory && walked.FirstCluster != 0 && !walked.Runs.empty() &&
        walked.Runs.front().FirstCluster == walked.FirstCluster)
      subdirs->push_back(id);
  }
}

// Starts from an empty tree with the root as node 0, whose empty path makes its children's paths
// begin with one backslash. owner_ has two slots extra so that it can be indexed by cluster
// number.
void VolumeReader::Walk() {
  const Geometry& g = v_.geometry_;
  owner_.assign(size_t(g.ClusterCount) + 2, kNoOwner);
  v_.nodes_.clear();
  v_.nameIndex_.clear();
  Node root;
  root.IsDirectory = true;
  root.Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
  v_.nodes_.push_back(root);
  // The FAT32 root claims its clusters before any other node, so an entry that points into it is
  // the one reported.
  if (g.Type == FatType::Fat32) {
    v_.nodes_[0].FirstCluster = g.RootCluster;
    FollowChain(0);
  }
  // Iterative, so that a deep hostile tree cannot exhaust the stack.
  std::vector<NodeId> pending{0};
  while (!pending.empty()) {
    const NodeId dir = pending.back();
    pending.pop_back();
    std::vector<NodeId> subdirs;
    ReadDirectory(dir, &subdirs);
    // Pushed in reverse, the first subfolder is taken off the stack first: folders are visited
    // depth first, in disk order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(*it);
  }
}

// The rules a volume must meet to be written, beyond reading it (fat_findings.h).
void VolumeReader::CheckLayout() {
  std::vector<std::string> findings;
  uint8_t boot[512];
  if (v_.device_->Read(0, boot, sizeof(boot)) == 0) CheckBootRules(*v_.device_, v_.geometry_, boot, v_.fat_, &findings);
  CheckFatCopies(*v_.device_, v_.geometry_, v_.fat_, &findings);
  for (std::string& finding : findings) Problem(std::move(finding));
}

void VolumeReader::CheckClusters() {
  std::vector<std::string> findings;
  CheckLostClusters(v_.geometry_, v_.fat_, v_.nodes_, &findings);
  for (std::string& finding : findings) Problem(std::move(finding));
}

// Must run last, as it turns the final problem count into the read-only decision. Bit 0 of used_
// stands for cluster 2, and 100 clusters take two words.
void VolumeReader::Finish() {
  const Geometry& g = v_.geometry_;
  uint64_t free = 0;
  v_.used_.assign((uint64_t(g.ClusterCount) + 63) / 64, 0);
  for (uint32_t c = 2; c < g.ClusterCount + 2; ++c) {
    // A cluster past the end of the image counts as used even when the FAT calls it free, so it is
    // never offered as free space.
    if (v_.fat_.Get(c) == 0 && ClusterReadable(c))
      ++free;
    else
      v_.used_[(c - 2) / 64] |= uint64_t(1) << ((c - 2) % 64);
  }
  v_.freeClusters_ = free;
  // With 23 problems, 20 lines are kept and this one says that 3 more were found. The list can
  // therefore hold 21 lines.
  if (problemCount_ > kMaxProblems && problems_)
    problems_->push_back(
        FormatFatMessage(FatMessage::MoreProblems, static_cast<unsigned long long>(problemCount_ - kMaxProblems)));
  if (problemCount_ > 0) v_.device_->MakeReadOnly();
}

// Returns null only when ReadBoot fails, and then problems is left as it was. Otherwise the caller
// gets a volume, and problems may explain why it is read-only.
std::shared_ptr<FatVolume> FatVolume::Open(std::shared_ptr<BlockDevice> device, std::vector<std::string>* problems,
                                           std::string* error) {
  std::shared_ptr<FatVolume> volume(new FatVolume(std::move(device)));
  std::vector<std::string> found;
  VolumeReader reader(volume.get(), &found);
  std::string reason;
  if (!reader.ReadBoot(&reason)) {
    if (error) *error = reason;
    return nullptr;
  }
  reader.CheckLayout();
  reader.Walk();
  reader.CheckClusters();
  reader.Finish();
  if (problems) *problems = std::move(found);
  return volume;
}

OpenedVolume OpenFatVolume(std::shared_ptr<BlockDevice> device) {
  OpenedVolume opened;
  std::shared_ptr<FatVolume> volume = FatVolume::Open(std::move(device), &opened.Problems, &opened.Error);
  if (!volume) {
    // The type is not settled when opening fails, so the description stays general.
    opened.Description = "FAT";
    opened.Problems.clear();
    return opened;
  }
  opened.Description = volume->TypeName();
  opened.Provider = std::move(volume);
  return opened;
}
}  // namespace posix::fat
