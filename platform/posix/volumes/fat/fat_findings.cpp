// SPDX-License-Identifier: GPL-2.0-or-later
// The rules a volume must meet before it may be written (fat_findings.h). They are at least as strict
// as fsck.fat -n on everything that decides where a file's data lies: a move on a volume that breaks
// one of them could follow a wrong picture and overwrite data.
#include "platform/posix/volumes/fat/fat_findings.h"

#include <algorithm>
#include <cstring>

#include "platform/posix/little_endian.h"
#include "platform/posix/volumes/fat/fat_names.h"

namespace posix::fat {

namespace {

constexpr size_t kCompareChunk = size_t(1) << 20;
constexpr uint32_t kBackupLayoutFirst = 11;  // bytes per sector ...
constexpr uint32_t kBackupLayoutEnd = 52;    // ... up to the backup boot sector's own number
constexpr int kMaxLongOrdinal = 20;          // 20 entries of 13 units hold the longest name, 255

uint32_t EntryBits(FatType type) { return type == FatType::Fat12 ? 12 : type == FatType::Fat16 ? 16 : 32; }

// Bytes of the FAT that hold entries 0 .. ClusterCount + 1.
uint64_t UsedFatBytes(const Geometry& g) {
  return std::min<uint64_t>((uint64_t(g.ClusterCount) + 2) * EntryBits(g.Type) / 8 + 1, g.FatBytes());
}

bool IsDotName(const uint8_t* e, int dots) {
  for (int i = 0; i < 11; ++i)
    if (e[i] != (i < dots ? '.' : ' ')) return false;
  return true;
}

bool LooksLikeDotEntry(const uint8_t* e) { return e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' ')); }

uint32_t EntryCluster(const uint8_t* e, FatType type) {
  return ReadLe16(e + 26) | (type == FatType::Fat32 ? uint32_t(ReadLe16(e + 20)) << 16 : 0);
}

// What short names may not hold: control characters, these (beyond what Windows forbids in any name,
// which the reader's BadName names), a dot (the dot entries aside), a first blank.
bool ShortNameAllowed(const uint8_t* e) {
  static const char kNotAllowed[] = "+,.;=[]";
  if (e[0] == ' ') return false;
  for (int i = 0; i < 11; ++i) {
    if (i == 0 && e[i] == 0x05) continue;  // stands for a first byte of 0xE5
    if (e[i] < 0x20 || e[i] == 0x7F || (e[i] != 0 && std::strchr(kNotAllowed, e[i]) != nullptr)) return false;
  }
  return true;
}

}  // namespace

void CheckBootRules(BlockDevice& device, const Geometry& g, const uint8_t* boot, const FatTable& fat,
                    std::vector<std::string>* findings) {
  if (g.Type != FatType::Fat32 && g.RootDirBytes() % g.BytesPerSector != 0)
    findings->push_back(FormatFatMessage(FatMessage::RootEntriesPartialSector, g.RootEntries));
  if (g.FatCount > 2) findings->push_back(FormatFatMessage(FatMessage::UnsupportedFatCount, g.FatCount));
  const uint8_t media = boot[21];
  if (media != 0xF0 && media < 0xF8)
    findings->push_back(FormatFatMessage(FatMessage::BadMedia, media));
  else if (!fat.Bytes().empty() && fat.Bytes()[0] != media)
    findings->push_back(FormatFatMessage(FatMessage::MediaMismatch, media, fat.Bytes()[0]));

  const bool fat32 = g.Type == FatType::Fat32;
  const size_t signature = fat32 ? 0x42 : 0x26;
  const size_t state = fat32 ? 0x41 : 0x25;
  if ((boot[signature] == 0x28 || boot[signature] == 0x29) && (boot[state] & 1) != 0)
    findings->push_back(FormatFatMessage(FatMessage::DirtyFlag));
  if (!fat32) return;

  const uint16_t extFlags = ReadLe16(boot + 40);
  if (extFlags & 0x80) findings->push_back(FormatFatMessage(FatMessage::FatMirroringOff, extFlags & 0x0F));
  const uint16_t version = ReadLe16(boot + 42);
  if (version != 0) findings->push_back(FormatFatMessage(FatMessage::UnknownFsVersion, version >> 8, version & 0xFF));
  if (g.FsInfoSector != 0 && g.FsInfoSector != 0xFFFF && g.FsInfoSector >= g.ReservedSectors)
    findings->push_back(FormatFatMessage(FatMessage::FsInfoOutside, g.FsInfoSector));
  const uint32_t backup = ReadLe16(boot + 50);
  if (backup == 0 || backup == 0xFFFF || backup >= g.ReservedSectors) return;
  uint8_t copy[512];
  if (device.Read(uint64_t(backup) * g.BytesPerSector, copy, sizeof(copy)) != 0) return;
  for (uint32_t at = kBackupLayoutFirst; at < kBackupLayoutEnd; ++at) {
    if (copy[at] != boot[at]) {
      findings->push_back(FormatFatMessage(FatMessage::BackupBootDiffers, backup, at));
      return;
    }
  }
}

void CheckFatCopies(BlockDevice& device, const Geometry& g, const FatTable& fat, std::vector<std::string>* findings) {
  const uint64_t used = std::min<uint64_t>(UsedFatBytes(g), fat.Bytes().size());
  std::vector<uint8_t> chunk;
  for (uint32_t copy = 1; copy < g.FatCount; ++copy) {
    for (uint64_t at = 0; at < used; at += chunk.size()) {
      chunk.resize(static_cast<size_t>(std::min<uint64_t>(kCompareChunk, used - at)));
      if (device.Read(g.FatOffset(copy) + at, chunk.data(), chunk.size()) != 0) {
        findings->push_back(FormatFatMessage(FatMessage::FatCopiesDiffer, copy, unsigned(at * 8 / EntryBits(g.Type))));
        break;
      }
      const auto mismatch = std::mismatch(chunk.begin(), chunk.end(), fat.Bytes().begin() + static_cast<ptrdiff_t>(at));
      if (mismatch.first != chunk.end()) {
        const uint64_t byte = at + static_cast<uint64_t>(mismatch.first - chunk.begin());
        findings->push_back(
            FormatFatMessage(FatMessage::FatCopiesDiffer, copy, unsigned(byte * 8 / EntryBits(g.Type))));
        break;
      }
    }
  }
  // FAT16 and FAT32 keep two flags in entry 1: cleanly unmounted, and no disk error met.
  if (g.Type == FatType::Fat12) return;
  const uint32_t entry = fat.Get(1);
  const uint32_t clean = g.Type == FatType::Fat16 ? 0x8000 : 0x08000000;
  const uint32_t noError = clean >> 1;
  if ((entry & clean) == 0) findings->push_back(FormatFatMessage(FatMessage::FatEntryOneDirty));
  if ((entry & noError) == 0) findings->push_back(FormatFatMessage(FatMessage::FatEntryOneError));
}

void CheckLostClusters(const Geometry& g, const FatTable& fat, const std::vector<Node>& nodes,
                       std::vector<std::string>* findings) {
  std::vector<bool> owned(size_t(g.ClusterCount) + 2, false);
  for (const Node& node : nodes)
    for (const ClusterRun& run : node.Runs)
      for (uint32_t i = 0; i < run.Count; ++i)
        if (run.FirstCluster + i < owned.size()) owned[run.FirstCluster + i] = true;
  uint32_t lost = 0, first = 0;
  for (uint32_t c = 2; c < g.ClusterCount + 2; ++c) {
    const uint32_t value = fat.Get(c);
    if (value == 0 || fat.IsBad(value) || owned[c]) continue;
    if (lost++ == 0) first = c;
  }
  if (lost > 0) findings->push_back(FormatFatMessage(FatMessage::LostClusters, lost, first));
}

void CheckFolderSlots(const Geometry& g, const FolderSlots& folder, std::vector<std::string>* findings) {
  const char* path = folder.Path.c_str();
  const size_t slots = folder.Size / 32;
  auto slot = [&](size_t i) { return folder.Bytes + i * 32; };
  if (!folder.IsRoot) {
    const bool dotOk = slots > 0 && IsDotName(slot(0), 1) && (slot(0)[11] & 0x10) &&
                       EntryCluster(slot(0), g.Type) == folder.OwnCluster;
    if (!dotOk) findings->push_back(FormatFatMessage(FatMessage::BadDotEntry, path));
    bool dotDotOk = slots > 1 && IsDotName(slot(1), 2) && (slot(1)[11] & 0x10);
    if (dotDotOk) {
      const uint32_t named = EntryCluster(slot(1), g.Type);
      // A child of the root names cluster 0; some systems write the FAT32 root's own cluster.
      dotDotOk = named == folder.ParentCluster ||
                 (folder.ParentCluster == 0 && g.Type == FatType::Fat32 && named == g.RootCluster);
    }
    if (!dotDotOk) findings->push_back(FormatFatMessage(FatMessage::BadDotDotEntry, path));
  }

  int expect = 0;  // the next long-name ordinal awaited; 0 when no run is open
  bool open = false;
  uint8_t checksum = 0;
  size_t runStart = 0;
  auto orphan = [&](size_t at) {
    findings->push_back(FormatFatMessage(FatMessage::OrphanLongName, path, unsigned(at)));
    open = false;
  };
  for (size_t i = 0; i < slots; ++i) {
    const uint8_t* e = slot(i);
    if (e[0] == 0x00) {
      // The end marker: what follows is free. fsck.fat reads on, so an entry there is damage too.
      for (size_t k = i + 1; k < slots; ++k)
        if (slot(k)[0] != 0x00) {
          findings->push_back(FormatFatMessage(FatMessage::EntryPastEnd, path, unsigned(k)));
          break;
        }
      break;
    }
    if (e[0] == 0xE5) {
      if (open) orphan(runStart);
      continue;
    }
    const uint8_t attr = e[11];
    if ((attr & 0x3F) == 0x0F) {
      if (e[12] != 0 || ReadLe16(e + 26) != 0)
        findings->push_back(FormatFatMessage(FatMessage::LongNameReserved, path, unsigned(i)));
      const int ordinal = e[0] & 0x1F;
      const bool valid = (e[0] & 0xA0) == 0 && ordinal >= 1 && ordinal <= kMaxLongOrdinal;
      if (e[0] & 0x40) {
        if (open) orphan(runStart);
        if (!valid) {
          orphan(i);
          continue;
        }
        open = true;
        runStart = i;
        checksum = e[13];
        expect = ordinal - 1;
        continue;
      }
      if (!open || !valid || ordinal != expect || e[13] != checksum) {
        orphan(open ? runStart : i);
        continue;
      }
      --expect;
      continue;
    }
    if (open) {
      const bool named = expect == 0 && (attr & 0x08) == 0 && ShortNameChecksum(e) == checksum;
      if (!named) orphan(runStart);
      open = false;
    }
    if (attr & 0x08) continue;  // a volume label: its findings cannot move data
    const bool dotSlot = !folder.IsRoot && i < 2;
    if (LooksLikeDotEntry(e)) {
      if (!dotSlot) findings->push_back(FormatFatMessage(FatMessage::StrayDotEntry, path, unsigned(i)));
      continue;
    }
    if (!ShortNameAllowed(e)) findings->push_back(FormatFatMessage(FatMessage::BadShortName, path, unsigned(i)));
    if ((attr & 0x10) && ReadLe32(e + 28) != 0)
      findings->push_back(FormatFatMessage(FatMessage::DirectoryWithSize, path, ReadLe32(e + 28)));
  }
  if (open) orphan(runStart);
}

}  // namespace posix::fat
