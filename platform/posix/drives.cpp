// SPDX-License-Identifier: GPL-2.0-or-later
// The host model: drive letters and mount folders with their volumes, GUID names, and the parsing
// of Windows paths onto them.
#include "platform/posix/drives.h"

#include <cstdio>
#include <mutex>

#include "platform/posix/drive_model.h"

namespace posix {

namespace {

// Keeps the process's table of volumes, reached by drive letter, GUID name or mount folder, and
// turns Windows path text into a place on one of them. ParsePath finds the root volume and splits
// the rest into components, FollowMounts moves on to the volumes mounted along the way, and
// WalkDirectories then asks the provider for each directory. Volumes are referred to by their
// index in Volumes, which Letters, Mounts and MountEntry::Child share. Lock guards the table and
// is not recursive, so code that holds it must not call the lookup functions, which take it
// themselves.
struct HostState {
  std::mutex Lock;
  std::vector<host::VolumeSlot> Volumes;
  // Parallel to Volumes: whoever appends a volume must append a list here too, even an empty one.
  std::vector<std::vector<host::MountEntry>> Mounts;  // per volume
  // Index into Volumes for A to Z, or -1 for a letter without a drive.
  int Letters[26];
  HostState() { ClearLetters(); }
  void ClearLetters() {
    for (int& letter : Letters) letter = -1;
  }
};

// Built on first use, which the language makes safe between threads.
HostState& Host() {
  static HostState state;
  return state;
}

// Each step can be undone (an addition, xors with a shifted copy, multiplications by odd numbers),
// so different inputs never give the same result.
uint64_t Mix(uint64_t value) {
  value += 0x9E3779B97F4A7C15ULL;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

// A GUID name that looks like Windows' and stays the same for the n-th volume of any host.
std::wstring GuidNameFor(size_t index) {
  // Doubling the index, plus one for the low half, gives each half its own inputs. The name
  // depends on the index alone, so after ResetHost the same names are handed out again.
  const uint64_t high = Mix(0x56616E7472656C6FULL + index * 2);
  const uint64_t low = Mix(0x486F73744D6F6465ULL + index * 2 + 1);
  char text[64];
  std::snprintf(text, sizeof text, "\\\\?\\Volume{%08x-%04x-%04x-%04x-%012llx}\\", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  std::wstring name;
  for (const char* c = text; *c; ++c) name.push_back(static_cast<wchar_t>(*c));
  return name;
}

bool IsLetter(wchar_t unit) { return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z'); }
wchar_t UpperLetter(wchar_t unit) { return unit >= L'a' && unit <= L'z' ? static_cast<wchar_t>(unit - 32) : unit; }
// In a raw path '/' is an ordinary character and stays part of the name.
bool IsSeparator(wchar_t unit, bool raw) { return unit == L'\\' || (!raw && unit == L'/'); }

bool StartsFolded(const wchar_t* text, const wchar_t* prefix) {
  for (; *prefix; ++text, ++prefix) {
    // Text that ends before the prefix does is no match.
    if (*text == 0 || host::FoldUnit(*text) != host::FoldUnit(*prefix)) return false;
  }
  return true;
}

// A ':' may only begin a stream name in the last component ("$BadClus:$Bad:$DATA").
bool ValidComponent(const std::wstring& name, bool last) {
  for (wchar_t unit : name) {
    const uint32_t code = static_cast<uint32_t>(unit);
    // '*' and '?' are let through, so a search pattern can be parsed as well; callers that need a
    // plain name test HasWildcards.
    if (code < 0x20 || unit == L'<' || unit == L'>' || unit == L'"' || unit == L'|') return false;
    if (unit == L':' && !last) return false;
  }
  return true;
}

// Splits the part of a path below its root. Raw paths ("\\?\") are taken literally.
DWORD SplitComponents(const wchar_t* rest, bool raw, host::ParsedPath* out) {
  std::wstring current;
  bool any = false;
  // Called at each separator and once more at the end of the text. After a trailing separator the
  // last call finds current empty and adds nothing. The name before that separator was then
  // checked as not being the last, so a ':' in it is refused.
  auto finish = [&](bool atEnd) -> DWORD {
    if (current.empty()) {
      // "\\?\C:\a\\b" holds an empty name; separators that merely repeat are fine elsewhere.
      if (raw && any && !atEnd) return ERROR_INVALID_NAME;
      return 0;
    }
    if (!raw && current == L".") {
    } else if (!raw && current == L"..") {
      // ".." at the root stays there: "C:\..\a" gives just "a", while "C:\a\..\b" gives "b".
      if (!out->Components.empty()) out->Components.pop_back();
    } else {
      // Raw paths are not resolved, so "." and ".." are refused in them instead of being taken as
      // names.
      if ((raw && (current == L"." || current == L"..")) || !ValidComponent(current, atEnd)) return ERROR_INVALID_NAME;
      out->Components.push_back(current);
    }
    current.clear();
    return 0;
  };
  for (const wchar_t* unit = rest; *unit; ++unit) {
    if (IsSeparator(*unit, raw)) {
      if (DWORD error = finish(false)) return error;
      any = true;
      continue;
    }
    current.push_back(*unit);
  }
  const size_t length = std::char_traits<wchar_t>::length(rest);
  out->TrailingSeparator = length > 0 && IsSeparator(rest[length - 1], raw);
  return finish(true);
}

// The length of the path as it would be written after clean-up, not as typed. "C:\a\\b\" counts 3
// for the root, 1 for "a", 2 for "\b" and 1 for the last backslash, 7 in all.
size_t NormalizedLength(const host::ParsedPath& path, size_t rootLength) {
  size_t length = rootLength;
  for (size_t i = 0; i < path.Components.size(); ++i) length += path.Components[i].size() + (i > 0 ? 1 : 0);
  if (path.TrailingSeparator && !path.Components.empty()) length += 1;
  return length;
}

}  // namespace

namespace host {

wchar_t FoldUnit(wchar_t unit) {
  const uint32_t code = static_cast<uint32_t>(unit);
  if (code >= 'a' && code <= 'z') return static_cast<wchar_t>(code - 32);
  if (code < 0xE0) return unit;
  // Small letters lie 32 above their capitals here; 0xF7 is the division sign and has none.
  if (code <= 0xFE) return code == 0xF7 ? unit : static_cast<wchar_t>(code - 32);
  // The capital of this letter lies outside Latin-1.
  if (code == 0xFF) return static_cast<wchar_t>(0x178);
  if (code >= 0x100 && code <= 0x17F) {
    // Latin Extended-A pairs capitals and small letters, shifted by one at 0x139..0x148 and 0x179..0x17E.
    const bool odd = (code & 1) != 0;
    // In these two ranges the capital is the odd code: 0x13A folds to 0x139, whereas elsewhere in
    // the block 0x101 folds to 0x100.
    if ((code >= 0x139 && code <= 0x148) || (code >= 0x179 && code <= 0x17E))
      return !odd ? static_cast<wchar_t>(code - 1) : unit;
    if (code == 0x131 || code == 0x138 || code == 0x149 || code == 0x17F) return unit;
    return odd ? static_cast<wchar_t>(code - 1) : unit;
  }
  // 0x3C2, the final sigma, is left alone because 32 below it there is no letter.
  if (code >= 0x3B1 && code <= 0x3CB && code != 0x3C2) return static_cast<wchar_t>(code - 32);
  if (code >= 0x430 && code <= 0x44F) return static_cast<wchar_t>(code - 32);
  // This row's capitals are at 0x400 to 0x40F, 80 below.
  if (code >= 0x450 && code <= 0x45F) return static_cast<wchar_t>(code - 80);
  return unit;
}

bool EqualNames(const std::wstring& a, const std::wstring& b) {
  // Folding maps one unit to one unit, so names of different length cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldUnit(a[i]) != FoldUnit(b[i])) return false;
  }
  return true;
}

bool GetVolume(int index, VolumeRef* out) {
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  if (index < 0 || static_cast<size_t>(index) >= state.Volumes.size()) return false;
  out->Index = index;
  // The copy shares ownership of the provider, so it stays usable after the lock is released and
  // even after ResetHost.
  out->Slot = state.Volumes[static_cast<size_t>(index)];
  return true;
}

std::vector<wchar_t> DriveLetters() {
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  std::vector<wchar_t> letters;
  for (int i = 0; i < 26; ++i) {
    if (state.Letters[i] >= 0) letters.push_back(static_cast<wchar_t>(L'A' + i));
  }
  return letters;
}

int VolumeOfLetter(wchar_t letter) {
  if (!IsLetter(letter)) return -1;
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  return state.Letters[UpperLetter(letter) - L'A'];
}

int VolumeOfGuid(const std::wstring& guidPart) {
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  for (size_t i = 0; i < state.Volumes.size(); ++i) {
    const std::wstring& name = state.Volumes[i].GuidName;  // "\\?\" + guidPart + "\"
    // The 5 is the four characters of "\\?\" and the closing backslash. With the sizes agreeing,
    // substr covers exactly the part between them.
    if (name.size() == guidPart.size() + 5 && EqualNames(name.substr(4, guidPart.size()), guidPart))
      return static_cast<int>(i);
  }
  return -1;
}

std::vector<MountEntry> MountsOn(int volume) {
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  if (volume < 0 || static_cast<size_t>(volume) >= state.Mounts.size()) return {};
  return state.Mounts[static_cast<size_t>(volume)];
}

DWORD ParsePath(const wchar_t* text, ParsedPath* out) {
  *out = ParsedPath{};
  if (text == nullptr || *text == 0) return ERROR_PATH_NOT_FOUND;
  // Each test runs only if the one before it matched, so a short text is never read past its
  // terminating null.
  const bool verbatim = text[0] == L'\\' && text[1] == L'\\' && text[2] == L'?' && text[3] == L'\\';
  const bool device = text[0] == L'\\' && text[1] == L'\\' && text[2] == L'.' && text[3] == L'\\';
  const wchar_t* rest = nullptr;
  size_t rootLength = 0;

  if (verbatim || device) {
    const wchar_t* name = text + 4;
    if (IsLetter(name[0]) && name[1] == L':') {
      // May be -1. That is reported further down, so a malformed path gives ERROR_INVALID_NAME
      // even when the drive does not exist.
      out->Volume = VolumeOfLetter(name[0]);
      if (name[2] == 0) {
        out->Kind = PathKind::VolumeDevice;
      } else if (IsSeparator(name[2], verbatim)) {
        out->Kind = PathKind::OnVolume;
        rest = name + 3;
        // Four characters of prefix and three of "C:\".
        rootLength = 7;
      } else {
        return ERROR_INVALID_NAME;
      }
    } else if (StartsFolded(name, L"Volume{")) {
      const wchar_t* close = name;
      while (*close && *close != L'}') ++close;
      if (*close != L'}') return ERROR_INVALID_NAME;
      // The closing brace is part of the name that VolumeOfGuid compares.
      out->Volume = VolumeOfGuid(std::wstring(name, static_cast<size_t>(close - name + 1)));
      if (close[1] == 0) {
        out->Kind = PathKind::VolumeDevice;
      } else if (IsSeparator(close[1], verbatim)) {
        out->Kind = PathKind::OnVolume;
        rest = close + 2;
        rootLength = static_cast<size_t>(rest - text);
      } else {
        return ERROR_INVALID_NAME;
      }
    } else {
      // Other devices and UNC paths do not exist on this host.
      out->Kind = PathKind::VolumeDevice;
      return ERROR_FILE_NOT_FOUND;
    }
    if (rest != nullptr) {
      out->RootText.assign(text, rest);
      if (out->RootText.back() == L'/') out->RootText.back() = L'\\';
    }
    // A missing device counts as a missing file, but a path on a missing volume as a missing path.
    if (out->Volume < 0) return out->Kind == PathKind::VolumeDevice ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    if (out->Kind == PathKind::VolumeDevice) return 0;
  } else if (IsLetter(text[0]) && text[1] == L':') {
    out->Kind = PathKind::OnVolume;
    out->Volume = VolumeOfLetter(text[0]);
    // Begins right after the colon, so "C:a" is read as "C:\a". In "C:\a" the leading backslash
    // only ends an empty name, which is dropped.
    rest = text + 2;
    rootLength = 3;
    out->RootText = {text[0], L':', L'\\'};  // "C:" is the root of C:
    if (out->Volume < 0) return ERROR_PATH_NOT_FOUND;
  } else if (IsSeparator(text[0], false) && IsSeparator(text[1], false)) {
    out->Kind = PathKind::OnVolume;  // a network path: there is no network here
    return ERROR_PATH_NOT_FOUND;
  } else {
    out->Kind = PathKind::HostFile;
    return 0;
  }

  if (DWORD error = SplitComponents(rest, verbatim, out)) return error;
  // The short limit leaves room for the terminating null. It holds for "\\.\" paths as well, since
  // only "\\?\" is verbatim.
  const size_t limit = verbatim ? 32767 : MAX_PATH - 1;
  if (NormalizedLength(*out, rootLength) > limit) return ERROR_FILENAME_EXCED_RANGE;
  return 0;
}

DWORD FollowMounts(const ParsedPath& path, bool stopBeforeLast, Place* out) {
  *out = Place{};
  int volume = path.Volume;
  size_t count = path.Components.size();
  // The last component is then neither matched against mount folders nor put into the result; the
  // caller adds it itself.
  if (stopBeforeLast && count > 0) --count;
  std::vector<std::wstring> relative;
  for (size_t i = 0; i < count; ++i) {
    relative.push_back(path.Components[i]);
    // MountsOn gives a copy, so no lock is held here. After a match, matching starts afresh on the
    // child volume, which lets mounts nest. If C:\m holds a volume, "C:\m\x\y" ends there with
    // Components x, y and Consumed 1.
    for (const MountEntry& mount : MountsOn(volume)) {
      if (mount.Components.size() != relative.size()) continue;
      bool same = true;
      for (size_t k = 0; k < relative.size() && same; ++k) same = EqualNames(mount.Components[k], relative[k]);
      if (same) {
        volume = mount.Child;
        relative.clear();
        out->Consumed = i + 1;
        break;
      }
    }
  }
  if (!GetVolume(volume, &out->Volume)) return ERROR_PATH_NOT_FOUND;
  out->Components = std::move(relative);
  return 0;
}

DWORD WalkDirectories(VolumeProvider* provider, const std::vector<std::wstring>& components, size_t count,
                      NodeId* out) {
  NodeId node = provider->Root();
  // A count beyond the end is harmless; zero gives the root itself.
  for (size_t i = 0; i < count && i < components.size(); ++i) {
    NodeId next = 0;
    DWORD error = provider->Lookup(node, components[i], &next);
    // Something missing on the way is a bad path, not a missing file; other errors pass through
    // unchanged.
    if (error == ERROR_FILE_NOT_FOUND) error = ERROR_PATH_NOT_FOUND;
    if (error != 0) return error;
    NodeInfo info;
    if (DWORD infoError = provider->Info(next, &info)) return infoError;
    if (!(info.Attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
    node = next;
  }
  *out = node;
  return 0;
}

}  // namespace host

// Indexes start again from zero afterwards, so one kept from before may name another volume.
void ResetHost() {
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  state.Volumes.clear();
  state.Mounts.clear();
  state.ClearLetters();
}

DWORD AddDrive(wchar_t letter, UINT driveType, bool readOnly, std::shared_ptr<VolumeProvider> provider) {
  if (!IsLetter(letter)) return ERROR_INVALID_DRIVE;
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  // Refers into the fixed Letters array, so it stays valid when Volumes grows below.
  int& slot = state.Letters[UpperLetter(letter) - L'A'];
  if (slot >= 0) return ERROR_ALREADY_EXISTS;
  host::VolumeSlot volume;
  volume.Provider = std::move(provider);
  volume.DriveType = driveType;
  volume.ReadOnlyFlag = readOnly;
  volume.GuidName = GuidNameFor(state.Volumes.size());
  volume.Letter = UpperLetter(letter);
  slot = static_cast<int>(state.Volumes.size());
  state.Volumes.push_back(std::move(volume));
  state.Mounts.emplace_back();
  return 0;
}

DWORD AddMountFolder(const std::wstring& folder, UINT driveType, bool readOnly,
                     std::shared_ptr<VolumeProvider> provider) {
  host::ParsedPath path;
  if (DWORD error = host::ParsePath(folder.c_str(), &path)) return error;
  // The folder must be below a root and be written with a trailing separator, as in "C:\mnt\".
  if (path.Kind != host::PathKind::OnVolume || path.Components.empty() || !path.TrailingSeparator)
    return ERROR_INVALID_NAME;
  if (host::HasWildcards(path.Components.back())) return ERROR_INVALID_NAME;
  host::Place parent;
  // Stopping before the last name keeps us on the parent volume even if that folder already has a
  // mount, which the loop below needs to find the duplicate.
  if (DWORD error = host::FollowMounts(path, true, &parent)) return error;
  VolumeProvider* parentProvider = parent.Volume.Slot.Provider.get();
  if (parentProvider == nullptr) return ERROR_NOT_READY;
  NodeId directory = 0;
  if (DWORD error = host::WalkDirectories(parentProvider, parent.Components, parent.Components.size(), &directory))
    return error;

  std::vector<std::wstring> relative = parent.Components;
  relative.push_back(path.Components.back());
  for (const host::MountEntry& mount : host::MountsOn(parent.Volume.Index)) {
    bool same = mount.Components.size() == relative.size();
    for (size_t k = 0; k < relative.size() && same; ++k) same = host::EqualNames(mount.Components[k], relative[k]);
    if (same) return ERROR_ALREADY_EXISTS;
  }
  // The folder may be missing (it is then listed as if it were there), but it may not be a file.
  NodeId leaf = 0;
  if (parentProvider->Lookup(directory, relative.back(), &leaf) == 0) {
    NodeInfo info;
    if (parentProvider->Info(leaf, &info) == 0 && !(info.Attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
  }

  // Locked only now, because the calls above take the same lock and would deadlock under it.
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  // The table was unlocked during the checks, so ResetHost may have emptied it since.
  if (static_cast<size_t>(parent.Volume.Index) >= state.Volumes.size()) return ERROR_PATH_NOT_FOUND;
  host::VolumeSlot volume;
  volume.Provider = std::move(provider);
  volume.DriveType = driveType;
  volume.ReadOnlyFlag = readOnly;
  volume.GuidName = GuidNameFor(state.Volumes.size());
  const int child = static_cast<int>(state.Volumes.size());
  state.Volumes.push_back(std::move(volume));
  state.Mounts.emplace_back();
  // Indexed only after emplace_back, which may move the lists and would leave an earlier reference
  // dangling.
  state.Mounts[static_cast<size_t>(parent.Volume.Index)].push_back(host::MountEntry{relative, child});
  return 0;
}

wchar_t FirstFreeLetter() {
  HostState& state = Host();
  std::lock_guard<std::mutex> guard(state.Lock);
  // A and B are never offered; 0 means that C to Z are all taken. The letter is not reserved, so
  // AddDrive can still answer ERROR_ALREADY_EXISTS if another thread takes it first.
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    if (state.Letters[letter - L'A'] < 0) return letter;
  }
  return 0;
}

}  // namespace posix
