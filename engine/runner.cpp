// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's entry: the walk over disks and nested mount points, the set-up of one volume and
// the sequence of steps the action asks for.
#include "engine/runner.h"

#include <cwchar>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/clock.h"
#include "engine/disk_map.h"
#include "engine/engine.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/phases.h"
#include "engine/report.h"

// A drive root or a mount-point folder below one, and the volume that holds a path.
void DefragDisk(const wchar_t* diskPath, EngineAction action, int32_t speed);
void DefragVolume(const wchar_t* path, EngineAction action, int32_t speed);

namespace {

constexpr DWORD DiskVolumeNameCapacity = 512;
// The size probe asks for the header and one byte of bits: 24 bytes.
static_assert(sizeof(VOLUME_BITMAP_BUFFER) == 24);
constexpr DWORD MountFolderCapacity = 772;

std::string Narrow(const wchar_t* text) { return NarrowText(text); }

std::string ErrorText(DWORD code) { return SystemErrorText(code); }

void EnableBackupPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &privileges.Privileges[0].Luid)) {
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

HANDLE OpenVolume(const wchar_t* volumeName) {
  HANDLE handle =
      CreateFileW(volumeName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void StripTrailingBackslash(wchar_t* text) {
  const size_t length = std::wcslen(text);
  if (length > 0 && text[length - 1] == L'\\') text[length - 1] = 0;
}

// Total bytes of the volume that holds directory, or 0 when the call fails.
uint64_t VolumeBytes(const wchar_t* directory) {
  ULARGE_INTEGER freeToCaller;
  ULARGE_INTEGER total;
  ULARGE_INTEGER totalFree;
  if (!GetDiskFreeSpaceExW(directory, &freeToCaller, &total, &totalFree)) return 0;
  return total.QuadPart;
}

// The steps of the action; a stop skips what remains, but the end report is always given.
void RunPhases(DefragState* state, EngineAction action) {
  auto step = [state](int32_t phase, auto&& work) {
    if (StopRequested()) return;
    ReportPhase(state, phase);
    work();
  };
  step(1, [state] { ScanVolume(state, state->ItemMask); });
  if (action >= EngineAction::FastOptimize) {
    step(2, [state] { FreeSpacePhase(state); });
    step(3, [state] { MftZonePhase(state); });
    step(4, [state] { DirectoriesPhase(state); });
  }
  if (action >= EngineAction::Defragment) step(5, [state] { DefragmentPhase(state); });
  if (action >= EngineAction::FastOptimize) step(6, [state, action] { OptimizePhase(state, action); });
  if (action == EngineAction::FullOptimize && PackRequested.load() != 0) step(PackStep, [state] { PackPhase(state); });
  ReportPhase(state, 7);
}

void ReleaseVolume(DefragState* state) {
  if (state->VolumeDeviceHandle) CloseHandle(state->VolumeDeviceHandle);
  state->VolumeDeviceHandle = nullptr;
  if (state->ItemsByLcn) FreeItemTree(state->ItemsByLcn);
  state->ItemsByLcn = nullptr;
  ReleaseRebuildBuffer();
  state->BiggestFile = nullptr;
  state->BiggestDirectory = nullptr;
  delete[] state->MountPoint;
  state->MountPoint = nullptr;
}

}  // namespace

bool ReadGeometry(DefragState* state, const wchar_t* path) {
  STARTING_LCN_INPUT_BUFFER input;
  input.StartingLcn.QuadPart = 0;
  VOLUME_BITMAP_BUFFER probe{};
  DWORD returned = 0;
  if (!DeviceIoControl(state->VolumeDeviceHandle, FSCTL_GET_VOLUME_BITMAP, &input, sizeof(input), &probe, sizeof(probe),
                       &returned, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return false;
  }
  state->TotalClusters =
      static_cast<uint64_t>(probe.StartingLcn.QuadPart) + static_cast<uint64_t>(probe.BitmapSize.QuadPart);

  // A file or a mask is no directory to ask about: the mount point holds the same volume.
  uint64_t bytes = VolumeBytes(path);
  if (bytes == 0) bytes = VolumeBytes((std::wstring(state->MountPoint) + L"\\").c_str());
  if (bytes != 0 && state->TotalClusters != 0) state->BytesPerCluster = bytes / state->TotalClusters;

  NTFS_VOLUME_DATA_BUFFER ntfs{};
  if (!DeviceIoControl(state->VolumeDeviceHandle, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &ntfs, sizeof(ntfs),
                       &returned, nullptr)) {
    return true;
  }
  state->BytesPerCluster = ntfs.BytesPerCluster;
  const int64_t mftClusters =
      ntfs.BytesPerCluster != 0 ? ntfs.MftValidDataLength.QuadPart / static_cast<int64_t>(ntfs.BytesPerCluster) : 0;
  const uint64_t mftStart = static_cast<uint64_t>(ntfs.MftStartLcn.QuadPart);
  const uint64_t mirrorStart = static_cast<uint64_t>(ntfs.Mft2StartLcn.QuadPart);
  state->Excludes[0] = {mftStart, mftStart + static_cast<uint64_t>(mftClusters)};
  state->Excludes[1] = {static_cast<uint64_t>(ntfs.MftZoneStart.QuadPart),
                        static_cast<uint64_t>(ntfs.MftZoneEnd.QuadPart)};
  // The mirror zone is given the MFT's own length.
  state->Excludes[2] = {mirrorStart, mirrorStart + static_cast<uint64_t>(mftClusters)};

  ReportLevel(3, nullptr,
              "MftStartLcn=%lld, MftZoneStart=%lld, MftZoneEnd=%lld, Mft2StartLcn=%lld, MftValidDataLength=%lld",
              static_cast<long long>(ntfs.MftStartLcn.QuadPart), static_cast<long long>(ntfs.MftZoneStart.QuadPart),
              static_cast<long long>(ntfs.MftZoneEnd.QuadPart), static_cast<long long>(ntfs.Mft2StartLcn.QuadPart),
              static_cast<long long>(mftClusters));
  for (unsigned index = 0; index < 3; ++index) {
    ReportLevel(3, nullptr, "Excludes[%u].Start=%lld, Excludes[%u].End=%lld", index,
                static_cast<long long>(state->Excludes[index].Start), index,
                static_cast<long long>(state->Excludes[index].End));
  }
  return true;
}

void RunEngine(const wchar_t* path, EngineAction action, int32_t speed) {
  // A stop stored while no engine ran is kept: this run then does nothing.
  int32_t idle = RunStateIdle;
  if (!RunState.compare_exchange_strong(idle, RunStateRunning) && idle == RunStateStopRequested) {
    RunState.store(RunStateIdle);
    return;
  }
  if (path && *path) {
    DefragVolume(path, action, speed);
  } else {
    // A machine without drives answers 0 with no error: an empty list, not a failure.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetLogicalDriveStringsW(0, nullptr);
    const bool none = length == 0 && GetLastError() == ERROR_SUCCESS;
    // Two terminators beyond what was asked for, so the list always ends even if it grew meanwhile.
    std::vector<wchar_t> drives(static_cast<size_t>(length) + 3, 0);
    const DWORD written = length ? GetLogicalDriveStringsW(length + 1, drives.data()) : 0;
    if (written == 0 && !none) {
      ReportLevel(1, nullptr, "Could not get list of volumes: %s", ErrorText(GetLastError()).c_str());
    } else {
      const wchar_t* end = drives.data() + length + 1;
      for (const wchar_t* drive = drives.data(); drive < end && *drive; drive += std::wcslen(drive) + 1) {
        DefragDisk(drive, action, speed);
      }
    }
    Headline("Finished.");
  }
  RunState.store(RunStateIdle);
}

void DefragDisk(const wchar_t* diskPath, EngineAction action, int32_t speed) {
  if (StopRequested()) return;
  const std::string disk = Narrow(diskPath);
  Headline("Analyzing disk '%s'", disk.c_str());

  wchar_t volumeName[DiskVolumeNameCapacity] = {};
  if (!GetVolumeNameForVolumeMountPointW(diskPath, volumeName, DiskVolumeNameCapacity)) {
    ReportLevel(0, nullptr, "Cannot find volume name for mountpoint: %s", disk.c_str());
    return;
  }
  if (GetDriveTypeW(volumeName) != DRIVE_FIXED) {
    ReportLevel(1, nullptr, "Ignoring disk '%s' because it is a removable disk.", disk.c_str());
    return;
  }
  DWORD flags = 0;
  if (GetVolumeInformationW(volumeName, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_READ_ONLY_VOLUME)) {
    ReportLevel(1, nullptr, "Ignoring disk '%s' because it is read-only.", disk.c_str());
    return;
  }

  std::wstring device = volumeName;
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  HANDLE volume = OpenVolume(device.c_str());
  if (!volume) {
    const DWORD error = GetLastError();
    ReportLevel(1, nullptr, "Error while opening volume '%s' at mountpoint '%s': %s", Narrow(device.c_str()).c_str(),
                disk.c_str(), ErrorText(error).c_str());
    return;
  }
  DWORD returned = 0;
  if (!DeviceIoControl(volume, FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    ReportLevel(0, nullptr, "Volume '%s' at mountpoint '%s' is not mounted.", Narrow(device.c_str()).c_str(),
                disk.c_str());
    CloseHandle(volume);
    return;
  }
  CloseHandle(volume);

  DefragVolume(diskPath, action, speed);

  wchar_t folder[MountFolderCapacity] = {};
  HANDLE mounts = FindFirstVolumeMountPointW(volumeName, folder, MountFolderCapacity);
  if (mounts == INVALID_HANDLE_VALUE) return;
  do {
    DefragDisk((std::wstring(diskPath) + folder).c_str(), action, speed);
  } while (FindNextVolumeMountPointW(mounts, folder, MountFolderCapacity));
  FindVolumeMountPointClose(mounts);
}

namespace {

// A drive-relative item (C:name) names C:\name: the engine's current folder on every drive is its
// root. Anything else is left as it is.
std::wstring RootedItem(const wchar_t* path) {
  std::wstring item = path;
  const bool letter = item.size() > 2 && ((item[0] >= L'A' && item[0] <= L'Z') || (item[0] >= L'a' && item[0] <= L'z'));
  if (letter && item[1] == L':' && item[2] != L'\\' && item[2] != L'/') item.insert(2, 1, L'\\');
  return item;
}

}  // namespace

void DefragVolume(const wchar_t* given, EngineAction action, int32_t speed) {
  const std::wstring rooted = RootedItem(given);
  const wchar_t* path = rooted.c_str();
  DefragState state{};
  state.ItemMask = path;
  state.SpeedPercent = speed;
  state.VolumeStartMs = EngineNowMs();
  state.ThrottleMarkMs = state.VolumeStartMs;

  EnableBackupPrivilege();

  // Room for as many characters as the path has: a mount point longer than the path (C:\ for C:)
  // does not fit, and the copy of the path stays.
  const size_t length = std::wcslen(path);
  state.MountPoint = new wchar_t[length + 1];
  if (!GetVolumePathNameW(path, state.MountPoint, static_cast<DWORD>(length + 1))) {
    std::wmemcpy(state.MountPoint, path, length + 1);
  }

  Headline("Starting defragmenter for '%s'", Narrow(given).c_str());

  StripTrailingBackslash(state.MountPoint);
  const std::string mountPoint = Narrow(state.MountPoint);
  const std::wstring root = std::wstring(state.MountPoint) + L"\\";
  if (!GetVolumeNameForVolumeMountPointW(root.c_str(), state.VolumeName, VolumeNameCapacity)) {
    ReportLevel(0, nullptr, "Cannot find volume name for mountpoint: %s", mountPoint.c_str());
    ReleaseVolume(&state);
    return;
  }
  StripTrailingBackslash(state.VolumeName);
  const std::string volumeName = Narrow(state.VolumeName);

  ReportLevel(2, nullptr, "Opening volume '%s' at mountpoint '%s'", volumeName.c_str(), mountPoint.c_str());
  state.VolumeDeviceHandle = OpenVolume(state.VolumeName);
  if (!state.VolumeDeviceHandle) {
    const DWORD error = GetLastError();
    ReportLevel(1, nullptr, "Error while opening volume '%s' at mountpoint '%s': %s", volumeName.c_str(),
                mountPoint.c_str(), ErrorText(error).c_str());
    ReleaseVolume(&state);
    return;
  }

  if (!ReadGeometry(&state, path)) {
    ReportLevel(0, nullptr, "Cannot defragment volume '%s' at mountpoint '%s'", volumeName.c_str(), mountPoint.c_str());
    ReleaseVolume(&state);
    return;
  }

  RedrawMap(&state);
  RunPhases(&state, action);
  ReleaseVolume(&state);
}
