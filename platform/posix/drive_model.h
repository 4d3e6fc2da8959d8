// SPDX-License-Identifier: GPL-2.0-or-later
// Inside the POSIX host model: the volumes behind drive letters and mount folders, Windows path
// parsing and resolution, and the handle objects of volumes, items and enumerations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/handles.h"
#include "platform/posix/volume_provider.h"

namespace posix::host {

// One volume of the host: behind a drive letter or a mount folder. Provider is null for a drive
// without a volume (an empty CD drive).
struct VolumeSlot {
  std::shared_ptr<VolumeProvider> Provider;
  UINT DriveType = DRIVE_FIXED;
  bool ReadOnlyFlag = false;
  std::wstring GuidName;  // "\\?\Volume{...}\"
  wchar_t Letter = 0;     // 0 for a volume on a mount folder
  bool ReadOnly() const { return ReadOnlyFlag || (Provider && Provider->IsReadOnly()); }
};

// Everything a call needs to know about one volume, copied out of the host under its lock.
struct VolumeRef {
  int Index = -1;
  VolumeSlot Slot;
};

// A Windows path taken apart. Components are below the root; for a volume device there are none.
enum class PathKind {
  HostFile,      // no drive, no "\\?\" or "\\.\": a file of the host itself
  VolumeDevice,  // "\\.\C:", "\\?\C:", "\\?\Volume{...}" without a trailing backslash
  OnVolume,      // "C:\...", "C:...", "\\?\C:\...", "\\?\Volume{...}\..."
};

struct ParsedPath {
  PathKind Kind = PathKind::HostFile;
  int Volume = -1;  // the volume of the root (before any mount folder is followed)
  std::vector<std::wstring> Components;
  bool TrailingSeparator = false;
  std::wstring RootText;  // the root as written, with its backslash: "C:\", "\\?\Volume{...}\"
};

// Parses text with Windows' rules: without "\\?\" slashes become backslashes, repeated separators
// collapse, "." and ".." are resolved and the whole must stay below MAX_PATH. Returns 0 or
// ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND (no such drive or volume).
DWORD ParsePath(const wchar_t* text, ParsedPath* out);

// A place inside one volume once mount folders on the way have been followed.
struct Place {
  VolumeRef Volume;
  std::vector<std::wstring> Components;  // relative to Volume's root
  size_t Consumed = 0;                   // components of the path taken up by the mount folders passed
};

// Follows mount folders along components of a parsed path (all of them, or all but the last when
// stopBeforeLast is set, so that the last one is looked up in its parent directory).
DWORD FollowMounts(const ParsedPath& path, bool stopBeforeLast, Place* out);

// The volume slot with this index, false when the host no longer has it.
bool GetVolume(int index, VolumeRef* out);
// The letters that have a drive, in order.
std::vector<wchar_t> DriveLetters();
// The volume of a drive letter; -1 when there is none.
int VolumeOfLetter(wchar_t letter);
// The volume named by "Volume{...}" (without "\\?\" or backslashes); -1 when there is none.
int VolumeOfGuid(const std::wstring& guidPart);

// Mount folders on one volume, in the order they were added.
struct MountEntry {
  std::vector<std::wstring> Components;  // relative to the parent volume's root
  int Child = -1;
};
std::vector<MountEntry> MountsOn(int volume);

// Windows' case folding for names (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
wchar_t FoldUnit(wchar_t unit);
bool EqualNames(const std::wstring& a, const std::wstring& b);

// Windows' matching of a find-file pattern (with its DOS rules for '?', '.' and "*.*").
bool PatternMatches(const std::wstring& pattern, const std::wstring& name);
bool HasWildcards(const std::wstring& text);

// Walks the directories of components (all are directories) from the root of provider.
DWORD WalkDirectories(VolumeProvider* provider, const std::vector<std::wstring>& components, size_t count, NodeId* out);

// An open volume: "\\.\C:" or a volume GUID name.
class VolumeHandle : public HandleObject {
 public:
  VolumeRef Volume;
  DWORD Flush() override { return Volume.Slot.Provider ? Volume.Slot.Provider->Flush() : ERROR_NOT_READY; }
};

// An open file or directory on a volume.
class ItemHandle : public HandleObject {
 public:
  VolumeRef Volume;
  NodeId Node = 0;
  bool IsDirectory = false;
  DWORD Access = 0;
  DWORD Flags = 0;
  DWORD Flush() override { return Volume.Slot.Provider ? Volume.Slot.Provider->Flush() : ERROR_NOT_READY; }
};

}  // namespace posix::host
