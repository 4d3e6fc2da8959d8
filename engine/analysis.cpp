// SPDX-License-Identifier: GPL-2.0-or-later
// Volume analysis: the metafiles of a whole volume, the recursive directory walk that fills the
// item tree, FreeSpaceTop, and the wildcard match shared with the statistics.
#include "engine/analysis.h"

#include <cstring>
#include <cwchar>
#include <set>
#include <string>

#include "engine/disk_map.h"
#include "engine/extents.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/throttle.h"

namespace {

const wchar_t* const MetafileNames[] = {
    L"$Mft",
    L"$MftMirr",
    L"$LogFile",
    L"$Volume",
    L"$AttrDef",
    L"$Bitmap",
    L"$Boot",
    L"$BadClus",
    L"$Secure",
    L"$quota",
    L"$Upcase",
    L"$Extend",
    L"$BadClust",
    L"$Extended",
    L"$Extend\\$ObjId",
    L"$Extend\\$Quota",
    L"$Extend\\$Reparse",
    L"$Extend\\$UsnJrnl",
    L"$Extended\\$ObjId",
    L"$Extended\\$Quota",
    L"$Extended\\$Reparse",
    L"$Extended\\$UsnJrnl",
};

wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring Folded(const wchar_t* text) {
  std::wstring folded = text ? text : L"";
  for (wchar_t& c : folded) c = FoldAscii(c);
  return folded;
}

void WalkDirectory(DefragState* state, const wchar_t* mask, const std::set<std::wstring>* added);

bool EqualFolded(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The record owns its path, directory + "\\" + name, allocated once; FreeItem and FreeItemTree
// release both.
ItemRecord* NewRecord(const std::wstring& directory, const wchar_t* name, uint64_t sizeInBytes, bool isDirectory) {
  const size_t nameLength = std::wcslen(name);
  auto* path = new wchar_t[directory.size() + 1 + nameLength + 1];
  std::wmemcpy(path, directory.data(), directory.size());
  path[directory.size()] = L'\\';
  std::wmemcpy(path + directory.size() + 1, name, nameLength + 1);
  auto* item = new ItemRecord{};
  item->Path = path;
  item->SizeInBytes = sizeInBytes;
  item->IsDirectory = isDirectory ? 1 : 0;
  return item;
}

uint64_t ExcludedClusters(const DefragState* state) {
  uint64_t total = 0;
  for (const ExcludeZone& zone : state->Excludes) total += zone.End - zone.Start;
  return total;
}

struct SpecialAttribute {
  DWORD Flag;
  const char* Text;
};

const SpecialAttribute SpecialAttributes[] = {
    {FILE_ATTRIBUTE_COMPRESSED, "Special file attribute: Compressed"},
    {FILE_ATTRIBUTE_ENCRYPTED, "Special file attribute: Encrypted"},
    {FILE_ATTRIBUTE_OFFLINE, "Special file attribute: Offline"},
    {FILE_ATTRIBUTE_READONLY, "Special file attribute: Read-only"},
    {FILE_ATTRIBUTE_SPARSE_FILE, "Special file attribute: Sparse-file"},
    {FILE_ATTRIBUTE_TEMPORARY, "Special file attribute: Temporary"},
};

bool IsDotEntry(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// Reads the extents of a built record; false when it was dropped (and freed).
// Opens the item and reads its extents. An item that cannot be read is dropped (Failed); one of too
// many extents is left to the caller with the extents read.
ExtentRead ReadExtents(ItemRecord* item) {
  HANDLE handle = OpenItem(item);
  if (!handle) {
    FreeItem(item);
    return ExtentRead::Failed;
  }
  const ExtentRead read = ReadExtentList(item, handle);
  CloseHandle(handle);
  if (read == ExtentRead::Failed) FreeItem(item);
  return read;
}

}  // namespace

int WildcardMatch(const wchar_t* text, const wchar_t* mask) {
  if (!text || !mask) return 0;
  if (mask[0] == L'*' && mask[1] == 0) return 1;
  while (*text && *mask) {
    if (FoldAscii(*text) == FoldAscii(*mask) || *mask == L'?') {
      ++text;
      ++mask;
      continue;
    }
    if (*mask != L'*') return 0;
    if (mask[1] == 0) return 1;
    for (const wchar_t* from = text; *from; ++from) {
      if (WildcardMatch(from, mask + 1)) return 1;
    }
    return 0;
  }
  while (*mask == L'*') ++mask;
  return (*text == 0 && *mask == 0) ? 1 : 0;
}

void ScanVolume(DefragState* state, const wchar_t* path) {
  const uint64_t occupied = state->TotalClusters - state->FreeClusterCount;
  const uint64_t excluded = ExcludedClusters(state);
  // A progress figure only: zones that overlap each other must not wrap it around.
  state->StepWorkTotal = occupied > excluded ? occupied - excluded : 0;

  std::wstring mask = path ? path : L"";
  // The mount point itself, with or without its backslash, is the whole volume: looked up as it
  // stands, a mount folder is a reparse point, which the walk skips.
  std::wstring bare = mask;
  if (!bare.empty() && bare.back() == L'\\') bare.pop_back();
  if (state->MountPoint && !bare.empty() && EqualFolded(bare, state->MountPoint)) mask = bare + L"\\";
  if (!mask.empty() && mask.back() == L'\\') mask += L'*';
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(mask.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    if (!mask.empty() && mask.back() != L'*') mask += L"\\*";
  } else {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && mask.find(L'\\') == std::wstring::npos) {
      mask += L"\\*";
    }
    FindClose(find);
  }

  std::set<std::wstring> metafiles;
  if (state->MountPoint && EqualFolded(mask, std::wstring(state->MountPoint) + L"\\*")) {
    for (const wchar_t* name : MetafileNames) ScanMetafile(state, name);
    // The tree was empty: what it holds now are the metafiles.
    for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item))
      metafiles.insert(Folded(item->Path));
  }

  WalkDirectory(state, mask.c_str(), &metafiles);

  uint64_t top = 0;
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    if (item->IsDirectory && !item->Unmovable) top += item->SizeInClusters;
  }
  top += state->TotalClusters / 100;
  for (const ExcludeZone& zone : state->Excludes) {
    if (top >= zone.Start) top += zone.End - zone.Start;
  }
  state->FreeSpaceTop = top;
  ReportLevel(2, nullptr, "FreeSpaceTop=%lld", static_cast<long long>(top));

  Hooks().ReportAnalysis(state, nullptr);
}

void ScanMetafile(DefragState* state, const wchar_t* name) {
  ItemRecord* item = NewRecord(state->MountPoint ? state->MountPoint : L"", name, 0, false);
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (GetFileAttributesExW(item->Path, GetFileExInfoStandard, &attributes)) {
    item->SizeInBytes = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
  }
  const ExtentRead read = ReadExtents(item);
  if (read != ExtentRead::Complete) {
    if (read == ExtentRead::TooMany) FreeItem(item);
    return;
  }

  InsertItem(state, item);
  CountMetafile(state, item);
  PaintItem(state, item, 0, 0, false);
}

void ScanDirectory(DefragState* state, const wchar_t* mask) { WalkDirectory(state, mask, nullptr); }

namespace {

void WalkDirectory(DefragState* state, const wchar_t* mask, const std::set<std::wstring>* added) {
  const std::wstring full = mask;
  const size_t cut = full.rfind(L'\\');
  const std::wstring directory = cut == std::wstring::npos ? full : full.substr(0, cut);
  ReportLevel(3, nullptr, "Analyzing: %s", NarrowText(mask).c_str());

  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(mask, &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (StopRequested()) break;
    if (IsDotEntry(entry.cFileName)) continue;
    // Junctions, links and mounted volumes are neither entered nor analysed.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;

    Throttle(state);

    const bool isDirectory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const uint64_t size = (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    ItemRecord* item = NewRecord(directory, entry.cFileName, size, isDirectory);
    // A file named like a metafile (a FAT root's $Boot) was added by the metafile scan already.
    if (added && added->count(Folded(item->Path)) != 0) {
      FreeItem(item);
      continue;
    }

    if (isDirectory) {
      state->DirectoriesAnalyzed += 1;
      // Everything below a directory enters the tree before the directory itself.
      WalkDirectory(state, (std::wstring(item->Path) + L"\\*").c_str(), added);
    }

    const ExtentRead read = ReadExtents(item);
    if (read == ExtentRead::Failed) continue;

    CountWalkedItem(state, item);
    Hooks().ReportAnalysis(state, item);

    if (item->SizeInClusters == 0 || !item->Extents) {
      FreeItem(item);
      continue;
    }

    if (MapRedrawNeeded.load() != 0) {
      RedrawMap(state);
    } else {
      PaintItem(state, item, 0, 0, false);
    }

    if (DebugLevel.load() >= 4) {
      ReportLevel(4, item, "%lld clusters at %lld, %lld bytes", static_cast<long long>(item->SizeInClusters),
                  static_cast<long long>(FirstLcn(item)), static_cast<long long>(item->SizeInBytes));
      for (const SpecialAttribute& attribute : SpecialAttributes) {
        if (entry.dwFileAttributes & attribute.Flag) ReportLevel(4, item, "%s", attribute.Text);
      }
    }

    if (WildcardMatch(item->Path, L"*\\safeboot.fs")) item->Unmovable = 1;
    // Too many extents to read them all: kept and counted, as fragmented as it is, but never moved
    // on a list that is not whole.
    if (read == ExtentRead::TooMany) item->Unmovable = 1;
    InsertItem(state, item);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace
