// SPDX-License-Identifier: GPL-2.0-or-later
// The volume, drive and mount-point functions over the host model.
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/posix/drive_model.h"

using namespace posix;
using namespace posix::host;

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Copies text with its terminator into a buffer of size characters.
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  // The terminator counts towards size, so "C:\" needs 4 characters. A buffer that is too small is
  // left untouched rather than filled with part of the text.
  if (buffer == nullptr || text.size() + 1 > size) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return 0;
}

// A null text counts as one without a backslash, so callers may test their argument here before
// parsing it.
bool EndsInBackslash(LPCWSTR text) {
  const size_t length = text ? std::wcslen(text) : 0;
  return length > 0 && text[length - 1] == L'\\';
}

// The volume whose mount point (drive root, mount folder or GUID name) the text names.
DWORD MountRootVolume(LPCWSTR root, VolumeRef* out) {
  ParsedPath path;
  if (DWORD error = ParsePath(root, &path)) return error;
  if (path.Kind != PathKind::OnVolume) return ERROR_INVALID_NAME;
  Place place;
  if (DWORD error = FollowMounts(path, false, &place)) return error;
  if (!place.Components.empty()) return ERROR_INVALID_PARAMETER;  // a folder, but no mount point
  *out = place.Volume;
  return 0;
}

// Each name gets its own trailing backslash: the parts a and b give a\b\, and no parts give an
// empty text.
std::wstring FolderText(const std::vector<std::wstring>& components) {
  std::wstring text;
  for (const std::wstring& name : components) text += name + L"\\";
  return text;
}

// State of one mount-point search: the folders as they stood when it began, and the index of the
// one to return next. Mounts added or removed later do not change Folders.
class MountFindHandle : public HandleObject {
 public:
  std::vector<std::wstring> Folders;
  size_t Next = 0;
};

}  // namespace

DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) {
  std::wstring list;
  for (wchar_t letter : DriveLetters()) {
    list.push_back(letter);
    list += L":\\";
    list.push_back(0);
  }
  if (list.empty()) {
    // No drive is no failure: an empty list, told apart from a failed call by its error code.
    SetLastError(ERROR_SUCCESS);
    return 0;
  }
  // Each drive takes 4 characters: letter, colon, backslash, terminator. For C and D the list
  // holds 8; the call then needs room for 9 and returns 8 on success.
  const DWORD length = static_cast<DWORD>(list.size());  // without the list's final terminator
  // Too little room is answered with the needed size, final terminator included, and sets no error
  // code; a caller may pass a null buffer to learn it.
  if (buffer == nullptr || size < length + 1) return length + 1;
  std::memcpy(buffer, list.data(), list.size() * sizeof(wchar_t));
  buffer[length] = 0;
  return length;
}

BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePath, DWORD size) {
  ParsedPath path;
  const DWORD parsed = ParsePath(fileName, &path);
  std::wstring result;
  // ParsePath can fail and still have filled in Kind and RootText, which is why they are looked at
  // after an error.
  if (parsed == ERROR_PATH_NOT_FOUND && path.Kind == PathKind::OnVolume && !path.RootText.empty()) {
    result = path.RootText;  // a drive that is not there still has its root
  } else if (parsed != 0) {
    return Fail(parsed);
  } else if (path.Kind == PathKind::HostFile) {
    return Fail(ERROR_PATH_NOT_FOUND);
  } else if (path.Kind == PathKind::VolumeDevice) {
    result = std::wstring(fileName) + L"\\";
  } else {
    Place place;
    if (DWORD error = FollowMounts(path, false, &place)) return Fail(error);
    result = path.RootText;
    result += FolderText(std::vector<std::wstring>(path.Components.begin(), path.Components.begin() + place.Consumed));
  }
  if (DWORD error = CopyOut(result, volumePath, size)) return Fail(error);
  return TRUE;
}

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD size) {
  if (!EndsInBackslash(mountPoint)) return Fail(ERROR_INVALID_NAME);
  VolumeRef volume;
  if (DWORD error = MountRootVolume(mountPoint, &volume)) return Fail(error);
  if (DWORD error = CopyOut(volume.Slot.GuidName, volumeName, size)) return Fail(error);
  return TRUE;
}

UINT GetDriveTypeW(LPCWSTR rootPath) {
  VolumeRef volume;
  // Failures of every kind end as DRIVE_NO_ROOT_DIR, because the result has no room for an error
  // code. The trailing backslash is not checked here, unlike in GetVolumeInformationW.
  if (rootPath == nullptr || MountRootVolume(rootPath, &volume) != 0) return DRIVE_NO_ROOT_DIR;
  return volume.Slot.DriveType;
}

BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize) {
  if (!EndsInBackslash(rootPath)) return Fail(ERROR_INVALID_NAME);
  VolumeRef volume;
  if (DWORD error = MountRootVolume(rootPath, &volume)) return Fail(error);
  VolumeProvider* provider = volume.Slot.Provider.get();
  if (provider == nullptr) return Fail(ERROR_NOT_READY);

  const std::wstring fileSystem = provider->FileSystemName();
  DWORD flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  if (fileSystem == L"NTFS") {
    flags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS | FILE_FILE_COMPRESSION | FILE_SUPPORTS_SPARSE_FILES |
             FILE_SUPPORTS_REPARSE_POINTS;
  }
  if (volume.Slot.ReadOnly()) flags |= FILE_READ_ONLY_VOLUME;
  // Both texts are copied before the numbers are stored, so a short buffer leaves the numbers
  // unset, though volumeName may already be filled when fileSystemName does not fit.
  if (volumeName != nullptr && CopyOut(provider->VolumeLabel(), volumeName, volumeNameSize) != 0)
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (fileSystemName != nullptr && CopyOut(fileSystem, fileSystemName, fileSystemNameSize) != 0)
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (serialNumber) *serialNumber = provider->SerialNumber();
  if (maxComponentLength) *maxComponentLength = 255;
  if (fileSystemFlags) *fileSystemFlags = flags;
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
  ParsedPath path;
  if (DWORD error = ParsePath(directory, &path)) return Fail(error);
  if (path.Kind != PathKind::OnVolume) return Fail(ERROR_PATH_NOT_FOUND);
  for (const std::wstring& name : path.Components) {
    if (HasWildcards(name)) return Fail(ERROR_INVALID_NAME);
  }
  Place place;
  if (DWORD error = FollowMounts(path, false, &place)) return Fail(error);
  VolumeProvider* provider = place.Volume.Slot.Provider.get();
  if (provider == nullptr) return Fail(ERROR_NOT_READY);
  NodeId node = 0;
  if (DWORD error = WalkDirectories(provider, place.Components, place.Components.size(), &node)) {
    // A file is no directory to ask about; tell it from a path that does not exist.
    NodeId parent = 0;
    NodeId leaf = 0;
    // The empty check comes first because size() - 1 and back() need at least one component.
    if (!place.Components.empty() &&
        WalkDirectories(provider, place.Components, place.Components.size() - 1, &parent) == 0 &&
        provider->Lookup(parent, place.Components.back(), &leaf) == 0)
      return Fail(ERROR_DIRECTORY);
    return Fail(error);
  }
  const uint64_t bytesPerCluster = provider->BytesPerCluster();
  // No per-user quota is applied, so caller and volume get the same free figure; 1000 free
  // clusters of 4096 bytes give 4096000.
  const uint64_t freeBytes = provider->FreeClusters() * bytesPerCluster;
  if (freeToCaller) freeToCaller->QuadPart = freeBytes;
  if (total) total->QuadPart = provider->TotalClusters() * bytesPerCluster;
  if (totalFree) totalFree->QuadPart = freeBytes;
  return TRUE;
}

HANDLE FindFirstVolumeMountPointW(LPCWSTR rootPath, LPWSTR mountPoint, DWORD size) {
  if (!EndsInBackslash(rootPath)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  VolumeRef volume;
  if (DWORD error = MountRootVolume(rootPath, &volume)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_unique<MountFindHandle>();
  for (const MountEntry& mount : MountsOn(volume.Index)) find->Folders.push_back(FolderText(mount.Components));
  if (find->Folders.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // If the first folder does not fit, no handle exists yet and find is freed on return, so there
  // is nothing for the caller to close.
  if (DWORD error = CopyOut(find->Folders[0], mountPoint, size)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  find->Next = 1;
  return NewHandle(std::move(find));
}

BOOL FindNextVolumeMountPointW(HANDLE handle, LPWSTR mountPoint, DWORD size) {
  MountFindHandle* find = HandleAs<MountFindHandle>(handle);
  if (find == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (find->Next >= find->Folders.size()) return Fail(ERROR_NO_MORE_FILES);
  if (DWORD error = CopyOut(find->Folders[find->Next], mountPoint, size)) return Fail(error);
  // Next advances only after a successful copy, so a call that failed for lack of room can be
  // repeated with a larger buffer and gets the same folder.
  find->Next += 1;
  return TRUE;
}

BOOL FindVolumeMountPointClose(HANDLE handle) {
  // The type check keeps a handle of another kind from being closed through this function.
  if (HandleAs<MountFindHandle>(handle) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(handle);
}
