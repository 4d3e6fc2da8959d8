// SPDX-License-Identifier: GPL-2.0-or-later
// Files and directories on host volumes: CreateFileW on volumes and items, the find-file calls with
// Windows' pattern rules, and the attribute queries.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/native_file.h"
#include "platform/posix/drive_model.h"

namespace posix::host {

namespace {

// Pattern units after the translation Windows applies to find-file patterns.
constexpr int32_t AnyRun = -1;   // '*': any run of characters
constexpr int32_t DosQm = -2;    // '?': one character; nothing at a dot or at the end of the name
constexpr int32_t DosStar = -3;  // '*' before '.': any run that does not take the name's last dot
constexpr int32_t DosDot = -4;   // '.' before '?', '*' or the end: a dot, or the end of the name

// Turns a pattern into units that Matcher can compare one by one. For example "*." becomes DosStar
// and DosDot: "README" matches, because the run takes the whole name and DosDot accepts its end,
// but "a.txt" does not, because the run must stop at the last dot and "txt" is left over.
std::vector<int32_t> Translate(const std::wstring& pattern) {
  std::vector<int32_t> out;
  // Taken literally this would ask for a dot; under the Windows rule it matches names without one
  // as well.
  if (pattern == L"*.*") return {AnyRun};
  for (size_t i = 0; i < pattern.size(); ++i) {
    const wchar_t unit = pattern[i];
    const wchar_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (unit == L'?') {
      out.push_back(DosQm);
    } else if (unit == L'*') {
      out.push_back(next == L'.' ? DosStar : AnyRun);
    } else if (unit == L'.' && (next == L'?' || next == L'*' || next == 0)) {
      out.push_back(DosDot);
    } else {
      // Literal characters are folded here and the name's characters in Compute, which makes the
      // comparison ignore case. The markers are negative, so a character code cannot be mistaken
      // for one.
      out.push_back(static_cast<int32_t>(FoldUnit(unit)));
    }
  }
  return out;
}

// Matches by recursion over a pattern position and a name position, remembering the answer for
// each pair. Without the memory, a pattern with several stars could try the same pairs
// exponentially often; with it, the work is bounded by the table size. The pattern and the name
// are held by reference and must outlive the object.
class Matcher {
 public:
  Matcher(const std::vector<int32_t>& pattern, const std::wstring& name)
      : pattern_(pattern), name_(name), memo_((pattern.size() + 1) * (name.size() + 1), -1) {
    // Without a dot this is npos, which no position equals, so DosStar may then run to the end of
    // the name.
    lastDot_ = name.rfind(L'.');
  }
  bool Match(size_t p, size_t n) {
    // One row per pattern position, one column per name position, both including the end. With a
    // name of 3 characters, p = 1 and n = 2 use cell 1 * 4 + 2 = 6. The table is never resized, so
    // the reference stays valid through the recursion; -1 means not computed yet.
    int8_t& known = memo_[p * (name_.size() + 1) + n];
    if (known < 0) known = Compute(p, n) ? 1 : 0;
    return known == 1;
  }

 private:
  bool Compute(size_t p, size_t n) {
    const size_t end = name_.size();
    // A used-up pattern matches only a used-up name.
    if (p == pattern_.size()) return n == end;
    switch (pattern_[p]) {
      case AnyRun:
        // The run either ends here or takes one more character and stays on the same pattern unit.
        return Match(p + 1, n) || (n < end && Match(p, n + 1));
      case DosStar:
        // For "*.txt" and "a.b.txt" the last dot is at index 3: the run may take "a.b", the first
        // dot included, and then has to leave the dot at 3 to the pattern.
        return Match(p + 1, n) || (n < end && n != lastDot_ && Match(p, n + 1));
      case DosQm:
        if (n == end || name_[n] == L'.') {
          size_t q = p;
          while (q < pattern_.size() && pattern_[q] == DosQm) ++q;
          return Match(q, n);
        }
        return Match(p + 1, n + 1);
      case DosDot:
        // A closing dot in the pattern is satisfied by the end of the name, so "abc." finds "abc".
        if (n == end) return Match(p + 1, n);
        return name_[n] == L'.' && Match(p + 1, n + 1);
      default:
        return n < end && static_cast<int32_t>(FoldUnit(name_[n])) == pattern_[p] && Match(p + 1, n + 1);
    }
  }

  const std::vector<int32_t>& pattern_;
  const std::wstring& name_;
  std::vector<int8_t> memo_;
  size_t lastDot_ = std::wstring::npos;
};

bool MatchesTranslated(const std::vector<int32_t>& translated, const std::wstring& name) {
  if (translated.size() == 1 && translated[0] == AnyRun) return true;  // "*" and "*.*", the usual walk
  Matcher matcher(translated, name);
  return matcher.Match(0, 0);
}

constexpr DWORD MountPointTag = 0xA0000003;  // the reparse tag of a mount folder

bool SamePath(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!EqualNames(a[i], b[i])) return false;
  }
  return true;
}

bool AnyWildcards(const std::vector<std::wstring>& components) {
  for (const std::wstring& name : components) {
    if (HasWildcards(name)) return true;
  }
  return false;
}

// Mount folders whose parent directory is relative (on volume), by leaf name.
std::vector<std::wstring> MountLeavesIn(int volume, const std::vector<std::wstring>& relative) {
  std::vector<std::wstring> leaves;
  for (const MountEntry& mount : MountsOn(volume)) {
    // A mount directly inside the directory has exactly one component more: the mount {mnt, data}
    // belongs to the listing of {mnt}. The test also guarantees a last component to cut off below.
    if (mount.Components.size() != relative.size() + 1) continue;
    if (SamePath(std::vector<std::wstring>(mount.Components.begin(), mount.Components.end() - 1), relative))
      leaves.push_back(mount.Components.back());
  }
  return leaves;
}

// The entries of a directory as Windows lists them: "." and ".." first below the root, then the
// provider's order, mount folders marked as reparse points (listed even when the folder is missing).
DWORD ListDirectory(const Place& place, NodeId directory, std::vector<NodeInfo>* out) {
  VolumeProvider* provider = place.Volume.Slot.Provider.get();
  out->clear();
  std::vector<DirEntry> entries;
  if (DWORD error = provider->List(directory, &entries)) return error;
  // The place's components are relative to its volume, so the root of a mounted volume gets no dot
  // entries either.
  if (!place.Components.empty()) {
    NodeInfo self;
    // A directory that can be listed but not described still gets its dot entries, with the
    // directory attribute alone.
    if (provider->Info(directory, &self) != 0) self.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    // The copy still carries the directory's own short name. Left in place, it would let "." and
    // ".." match patterns meant for that name.
    self.ShortName.clear();
    self.Size = 0;
    self.LongName = L".";
    out->push_back(self);
    self.LongName = L"..";
    out->push_back(self);
  }
  for (DirEntry& entry : entries) out->push_back(std::move(entry.Info));
  // Fixed before the loop appends anything, so each mount name is compared only with the entries
  // that were there before.
  const size_t listed = out->size();
  for (const std::wstring& leaf : MountLeavesIn(place.Volume.Index, place.Components)) {
    bool found = false;
    for (size_t i = 0; i < listed; ++i) {
      if (EqualNames((*out)[i].LongName, leaf)) {
        (*out)[i].Attributes |= FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        found = true;
      }
    }
    if (!found) {
      // No node stands behind this entry, so only its name and attributes are filled in.
      NodeInfo folder;
      folder.LongName = leaf;
      folder.Attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
      out->push_back(folder);
    }
  }
  return 0;
}

// The capacity counts the terminating null and must be at least 1. With 14, at most 13 characters
// are copied; longer names are cut.
void CopyName(const std::wstring& name, wchar_t* out, size_t capacity) {
  const size_t length = name.size() < capacity - 1 ? name.size() : capacity - 1;
  std::memcpy(out, name.data(), length * sizeof(wchar_t));
  out[length] = 0;
}

void FillFindData(const NodeInfo& info, WIN32_FIND_DATAW* data) {
  // Clearing first leaves the alternate name empty and the reserved fields zero where nothing is
  // set below.
  std::memset(data, 0, sizeof *data);
  // Windows reports a file without any attribute as FILE_ATTRIBUTE_NORMAL, never as 0.
  data->dwFileAttributes = info.Attributes != 0 ? info.Attributes : FILE_ATTRIBUTE_NORMAL;
  data->ftCreationTime = info.CreationTime;
  data->ftLastAccessTime = info.LastAccessTime;
  data->ftLastWriteTime = info.LastWriteTime;
  // The 64-bit size is divided into two halves: 0x140000000 bytes give 1 in the high part and
  // 0x40000000 in the low part.
  data->nFileSizeHigh = static_cast<DWORD>(info.Size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(info.Size & 0xFFFFFFFFULL);
  // Windows callers read the reparse tag from dwReserved0 when the reparse attribute is set.
  if (info.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) data->dwReserved0 = MountPointTag;
  CopyName(info.LongName, data->cFileName, MAX_PATH);
  // A short name equal to the long one, ignoring case, is not an alternate name and is left out.
  if (!info.ShortName.empty() && !EqualNames(info.ShortName, info.LongName))
    CopyName(info.ShortName, data->cAlternateFileName, 14);
}

void FillAttributeData(const NodeInfo& info, WIN32_FILE_ATTRIBUTE_DATA* out) {
  out->dwFileAttributes = info.Attributes != 0 ? info.Attributes : FILE_ATTRIBUTE_NORMAL;
  out->ftCreationTime = info.CreationTime;
  out->ftLastAccessTime = info.LastAccessTime;
  out->ftLastWriteTime = info.LastWriteTime;
  out->nFileSizeHigh = static_cast<DWORD>(info.Size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(info.Size & 0xFFFFFFFFULL);
}

// Holds the matches gathered by FindFirstFileW, so later changes to the directory do not show in a
// running search. Next is the index of the entry to hand out next.
class FindHandle : public HandleObject {
 public:
  std::vector<NodeInfo> Entries;
  size_t Next = 0;
};

// No backslash leads or ends the result: {mnt, data} becomes mnt\data, relative to the volume's
// root.
std::wstring JoinPath(const std::vector<std::wstring>& components) {
  std::wstring path;
  for (const std::wstring& name : components) {
    if (!path.empty()) path.push_back(L'\\');
    path += name;
  }
  return path;
}

// The node of a place's last component inside a volume, metafiles (opened by name, never listed)
// included. ERROR_PATH_NOT_FOUND for a missing directory on the way, ERROR_FILE_NOT_FOUND for the name.
DWORD LookupItem(const Place& place, NodeId* out) {
  VolumeProvider* provider = place.Volume.Slot.Provider.get();
  if (place.Components.empty()) {
    *out = provider->Root();
    return 0;
  }
  NodeId directory = 0;
  // Walks every component but the last, which is looked up by name afterwards.
  DWORD error = WalkDirectories(provider, place.Components, place.Components.size() - 1, &directory);
  if (error == 0) {
    error = provider->Lookup(directory, place.Components.back(), out);
    // The parent directory was reached, so whatever is missing now is the name itself.
    if (error == ERROR_PATH_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    // The hidden lookup takes the whole path, so it can succeed even where the walk failed. When
    // it fails too, the earlier error stands.
    if (provider->LookupHidden(JoinPath(place.Components), out) == 0) return 0;
  }
  return error;
}

// The place must include the final component, which FollowMounts may have left out;
// GetFileAttributesExW appends it before asking.
bool IsMountLeaf(const Place& place) {
  for (const MountEntry& mount : MountsOn(place.Volume.Index)) {
    if (SamePath(mount.Components, place.Components)) return true;
  }
  return false;
}

// A host file named without a drive: the name in the host's own encoding.
std::string HostName(LPCWSTR name) {
  // A length of -1 converts up to and including the terminating null, so size counts it. The
  // resize at the end drops it again.
  const int size = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(std::strlen(narrow.c_str()));
  return narrow;
}

std::wstring WideName(const std::string& name) {
  if (name.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), out.data(), n);
  return out;
}

// A missing host file in a missing folder is a missing path, as Windows tells the two apart.
DWORD HostMissing(const std::string& path) {
  // A name without a slash lies in the current folder, so only the file can be missing.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  struct stat st {};
  // For "/x" the folder is "/" and not an empty string, which stat would refuse.
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// FILETIME counts steps of 100 nanoseconds from 1601, host times count from 1970. The seconds are
// shifted first and then scaled: 1.5 seconds after the start of 1970 gives 11644473601 * 10000000
// + 5000000 ticks. The unsigned sum also comes out right for negative seconds back to 1601.
FILETIME HostTime(const struct timespec& time) {
  const uint64_t ticks =
      (static_cast<uint64_t>(time.tv_sec) + 11644473600ULL) * 10000000ULL + static_cast<uint64_t>(time.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFULL), static_cast<DWORD>(ticks >> 32)};
}

// A file of the host itself as a directory entry; a broken link answers for itself.
DWORD HostInfo(const std::string& path, NodeInfo* out) {
  struct stat st {};
  // lstat is asked only when stat fails, so a working link reports its target and a dangling one
  // reports itself.
  if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? HostMissing(path) : HostFileError(errno);
  *out = NodeInfo{};
  out->Attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // Read-only means that no write bit is set for owner, group or others; whether this process may
  // write is not considered.
  if ((st.st_mode & 0222) == 0) out->Attributes |= FILE_ATTRIBUTE_READONLY;
  out->Size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // The modification time also serves as the creation time.
  out->CreationTime = HostTime(st.st_mtim);
  out->LastAccessTime = HostTime(st.st_atim);
  out->LastWriteTime = HostTime(st.st_mtim);
  return 0;
}

// The entries of a host folder that match the last part of pattern, in the host's order.
DWORD ListHost(const std::string& pattern, std::vector<NodeInfo>* out) {
  const size_t cut = pattern.find_last_of("/\\");
  // Without a separator the folder is ".", and a separator at index 0 keeps the root: "/x*"
  // searches "/". Both kinds of slash are accepted and then unified for opendir.
  std::string folder = cut == std::string::npos ? std::string(".") : pattern.substr(0, cut == 0 ? 1 : cut);
  for (char& c : folder) c = c == '\\' ? '/' : c;
  const std::wstring last = WideName(cut == std::string::npos ? pattern : pattern.substr(cut + 1));
  // A pattern ending in a separator has no last part to match.
  if (last.empty()) return ERROR_FILE_NOT_FOUND;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : HostFileError(errno);
  // Translated once for the whole folder, since the pattern does not change between names.
  const std::vector<int32_t> translated = Translate(last);
  while (const dirent* entry = readdir(directory)) {
    const std::wstring name = WideName(entry->d_name);
    if (!MatchesTranslated(translated, name)) continue;
    NodeInfo info;
    if (HostInfo(folder + "/" + entry->d_name, &info) != 0) continue;  // gone meanwhile
    info.LongName = name;
    out->push_back(std::move(info));
  }
  closedir(directory);
  // Success guarantees at least one entry, which FindFirstFileW relies on when it reads
  // Entries[0].
  return out->empty() ? ERROR_FILE_NOT_FOUND : 0;
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL FailBool(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Any one of these bits makes an open count as writing.
constexpr DWORD WriteAccess = GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA;

// What an open asks beyond opening something that exists.
DWORD CheckCreation(DWORD creation) {
  switch (creation) {
    case OPEN_EXISTING:
    case OPEN_ALWAYS:
      return 0;
    // The caller asks only after the item was found, so a demand for a new file always collides
    // here, and OPEN_ALWAYS amounts to opening what exists.
    case CREATE_NEW:
      return ERROR_FILE_EXISTS;
    case CREATE_ALWAYS:
    case TRUNCATE_EXISTING:
      return ERROR_ACCESS_DENIED;  // nothing on a volume is written but through a move
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

bool HasWildcards(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

// Translates the pattern on every call. Loops over many names in this code translate once and use
// MatchesTranslated instead.
bool PatternMatches(const std::wstring& pattern, const std::wstring& name) {
  return MatchesTranslated(Translate(pattern), name);
}

}  // namespace posix::host

using namespace posix;
using namespace posix::host;

// A path leads to one of three places: a plain host file goes on to CreateFileA, a volume device
// gives a VolumeHandle, and an item on a volume gives an ItemHandle. Volume devices may be opened
// for writing, items may not. Each failure returns INVALID_HANDLE_VALUE with the reason as the
// last error.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flags,
                   HANDLE templateFile) {
  ParsedPath path;
  const DWORD parsed = ParsePath(name, &path);
  if (parsed == 0 && path.Kind == PathKind::HostFile) {
    const std::string narrow = HostName(name);
    if (narrow.empty()) return Fail(ERROR_INVALID_NAME);
    return CreateFileA(narrow.c_str(), access, share, security, creation, flags, templateFile);
  }
  if (parsed != 0) return Fail(parsed);

  if (path.Kind == PathKind::VolumeDevice) {
    VolumeRef volume;
    if (!GetVolume(path.Volume, &volume)) return Fail(ERROR_FILE_NOT_FOUND);
    // The drive exists but has no volume, like an empty CD drive.
    if (!volume.Slot.Provider) return Fail(ERROR_NOT_READY);
    if (creation != OPEN_EXISTING && creation != OPEN_ALWAYS) return Fail(ERROR_ACCESS_DENIED);
    // Checked before the sharing mode, so a write open of a read-only volume reports the
    // protection even if its share flags are wrong too.
    if ((access & WriteAccess) && volume.Slot.ReadOnly()) return Fail(ERROR_WRITE_PROTECT);
    // The mounted file system holds the volume open for reading and writing.
    if ((share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) != (FILE_SHARE_READ | FILE_SHARE_WRITE))
      return Fail(ERROR_SHARING_VIOLATION);
    auto handle = std::make_unique<VolumeHandle>();
    handle->Volume = volume;
    SetLastError(ERROR_SUCCESS);
    return NewHandle(std::move(handle));
  }

  // Windows does not allow '*' or '?' in the name of a file to open; they have meaning only in
  // find patterns.
  if (AnyWildcards(path.Components)) return Fail(ERROR_INVALID_NAME);
  Place place;
  // A mount folder on the way, the last part included, leads into the volume mounted there.
  if (DWORD error = FollowMounts(path, false, &place)) return Fail(error);
  VolumeProvider* provider = place.Volume.Slot.Provider.get();
  if (provider == nullptr) return Fail(ERROR_NOT_READY);

  NodeId node = 0;
  if (DWORD error = LookupItem(place, &node)) {
    // A missing name with OPEN_ALWAYS or CREATE_NEW would require creating it, so the refusal is
    // about access. A missing directory on the way keeps ERROR_PATH_NOT_FOUND.
    if (error == ERROR_FILE_NOT_FOUND && creation != OPEN_EXISTING && creation != TRUNCATE_EXISTING)
      error = ERROR_ACCESS_DENIED;  // nothing is created on a volume
    return Fail(error);
  }
  NodeInfo info;
  if (DWORD error = provider->Info(node, &info)) return Fail(error);
  // The root counts as a directory even if the provider does not mark it as one.
  const bool isDirectory = (info.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || place.Components.empty();
  if (path.TrailingSeparator && !isDirectory) return Fail(ERROR_INVALID_NAME);
  if (DWORD error = CheckCreation(creation)) return Fail(error);
  // As on Windows, a directory opens only for callers that pass FILE_FLAG_BACKUP_SEMANTICS.
  if (isDirectory && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) return Fail(ERROR_ACCESS_DENIED);
  // Writing to an item is refused in either case; only the error tells a protected volume from a
  // writable one.
  if (access & WriteAccess) return Fail(place.Volume.Slot.ReadOnly() ? ERROR_WRITE_PROTECT : ERROR_ACCESS_DENIED);
  // The provider is asked last, after the general rules have passed, and can still refuse this
  // node.
  if (DWORD error = provider->CheckOpen(node, access, flags)) return Fail(error);

  auto handle = std::make_unique<ItemHandle>();
  // The handle remembers volume and node, not the path it was opened by.
  handle->Volume = place.Volume;
  handle->Node = node;
  handle->IsDirectory = isDirectory;
  handle->Access = access;
  handle->Flags = flags;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(std::move(handle));
}

// Gathers all matches at once and returns the first; FindNextFileW hands out the rest. For a path
// on a volume, the last component is the pattern and the components before it name the directory
// to list.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ParsedPath path;
  if (DWORD error = ParsePath(pattern, &path)) return Fail(error);
  if (path.Kind == PathKind::HostFile) {
    auto find = std::make_unique<FindHandle>();
    if (DWORD error = ListHost(HostName(pattern), &find->Entries)) return Fail(error);
    FillFindData(find->Entries[0], data);
    // Entry 0 has just been delivered, so the next call starts at 1.
    find->Next = 1;
    SetLastError(ERROR_SUCCESS);
    return NewHandle(std::move(find));
  }
  if (path.Kind != PathKind::OnVolume) return Fail(ERROR_FILE_NOT_FOUND);
  // A root, or a name ending in a backslash, names no entry to find.
  if (path.Components.empty() || path.TrailingSeparator) return Fail(ERROR_FILE_NOT_FOUND);
  const std::wstring last = path.Components.back();
  // Wildcards are allowed only in the last component: C:\a*\b.txt is an invalid name.
  if (AnyWildcards(std::vector<std::wstring>(path.Components.begin(), path.Components.end() - 1)))
    return Fail(ERROR_INVALID_NAME);

  Place place;
  // With true the last component is left out of the place, so it names the directory to search.
  // Mount folders on the way there are still followed.
  if (DWORD error = FollowMounts(path, true, &place)) return Fail(error);
  VolumeProvider* provider = place.Volume.Slot.Provider.get();
  if (provider == nullptr) return Fail(ERROR_NOT_READY);
  NodeId directory = 0;
  // Here the full count is walked, because the pattern is no longer among the components.
  if (DWORD error = WalkDirectories(provider, place.Components, place.Components.size(), &directory))
    return Fail(error);

  std::vector<NodeInfo> entries;
  if (DWORD error = ListDirectory(place, directory, &entries)) return Fail(error);
  auto find = std::make_unique<FindHandle>();
  const std::vector<int32_t> translated = Translate(last);
  for (NodeInfo& entry : entries) {
    // A file is found by its long or its short name, so a pattern such as "*~1*" can match through
    // the short one. An entry that matches both ways is still listed once.
    const bool matches = MatchesTranslated(translated, entry.LongName) ||
                         (!entry.ShortName.empty() && MatchesTranslated(translated, entry.ShortName));
    if (matches) find->Entries.push_back(std::move(entry));
  }
  if (find->Entries.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  FillFindData(find->Entries[0], data);
  find->Next = 1;
  SetLastError(ERROR_SUCCESS);
  return NewHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
  FindHandle* find = HandleAs<FindHandle>(handle);
  // A handle of another kind gives null here and is refused.
  if (find == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  if (data == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  // Next stays at the end, so repeated calls keep answering ERROR_NO_MORE_FILES.
  if (find->Next >= find->Entries.size()) return FailBool(ERROR_NO_MORE_FILES);
  FillFindData(find->Entries[find->Next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  // The type is checked first so that a file or volume handle passed by mistake is not closed.
  if (HandleAs<FindHandle>(handle) == nullptr) return FailBool(ERROR_INVALID_HANDLE);
  return CloseHandle(handle);
}

// Describes the name without opening it. Unlike CreateFileW, it does not enter a volume mounted on
// the last component: with a volume mounted on C:\mnt\data, CreateFileW reaches that volume's
// root, while this call describes the folder on C:.
BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || info == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
  ParsedPath path;
  if (DWORD error = ParsePath(name, &path)) return FailBool(error);
  NodeInfo found;
  if (path.Kind == PathKind::HostFile) {
    if (DWORD error = HostInfo(HostName(name), &found)) return FailBool(error);
    FillAttributeData(found, static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (path.Kind != PathKind::OnVolume) return FailBool(ERROR_FILE_NOT_FOUND);
  if (AnyWildcards(path.Components)) return FailBool(ERROR_INVALID_NAME);

  Place place;
  if (DWORD error = FollowMounts(path, true, &place)) return FailBool(error);
  // FollowMounts left the last component out so that it would not be followed. It is put back here
  // for the lookup; a root path has none to put back.
  if (!path.Components.empty()) place.Components.push_back(path.Components.back());
  VolumeProvider* provider = place.Volume.Slot.Provider.get();
  if (provider == nullptr) return FailBool(ERROR_NOT_READY);

  const bool mountLeaf = !place.Components.empty() && IsMountLeaf(place);
  NodeId node = 0;
  DWORD error = LookupItem(place, &node);
  if (error == 0) error = provider->Info(node, &found);
  // The mount folder may not exist in the provider, so a failed lookup is no error here and the
  // entry is built from the mount alone.
  if (mountLeaf) {
    // A mount folder answers for itself, not for the volume behind it.
    if (error != 0) found = NodeInfo{};
    found.Attributes |= FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  } else if (error != 0) {
    return FailBool(error);
  }
  // No components means the root of the volume, which must be a directory whatever the provider
  // reported.
  if (place.Components.empty()) found.Attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // Tested after the mount and root cases have set the directory bit, so "C:\mnt\data\" passes for
  // a mount folder while a file with a trailing backslash is refused.
  if (path.TrailingSeparator && !(found.Attributes & FILE_ATTRIBUTE_DIRECTORY)) return FailBool(ERROR_INVALID_NAME);

  FillAttributeData(found, static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // The call has already set the last error, and data is not read after a failure.
  if (!GetFileAttributesExW(name, GetFileExInfoStandard, &data)) return INVALID_FILE_ATTRIBUTES;
  return data.dwFileAttributes;
}
