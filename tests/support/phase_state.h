// An engine state over a mounted drive, set up as the volume runner sets it up before its steps
// (volume opened, size and MFT zones read) and analysed, so that a test can run one step alone.
#pragma once

#include <cstring>
#include <string>

#include "engine/analysis.h"
#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "platform/win_api.h"

namespace testsupport {

class PhaseState {
 public:
  // mountPoint without a trailing backslash, e.g. L"C:".
  explicit PhaseState(const std::wstring& mountPoint = L"C:") : root_(mountPoint + L"\\") {
    State.ItemMask = root_.c_str();
    State.MountPoint = new wchar_t[mountPoint.size() + 1];
    std::wmemcpy(State.MountPoint, mountPoint.c_str(), mountPoint.size() + 1);
    if (!GetVolumeNameForVolumeMountPointW(root_.c_str(), State.VolumeName, VolumeNameCapacity)) return;
    const size_t length = std::wcslen(State.VolumeName);
    if (length > 0 && State.VolumeName[length - 1] == L'\\') State.VolumeName[length - 1] = 0;
    HANDLE volume = CreateFileW(State.VolumeName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return;
    State.VolumeDeviceHandle = volume;

    STARTING_LCN_INPUT_BUFFER input{};
    VOLUME_BITMAP_BUFFER probe{};
    DWORD returned = 0;
    if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input, &probe, sizeof probe, &returned,
                         nullptr) &&
        GetLastError() != ERROR_MORE_DATA) {
      return;
    }
    State.TotalClusters =
        static_cast<uint64_t>(probe.StartingLcn.QuadPart) + static_cast<uint64_t>(probe.BitmapSize.QuadPart);
    State.BytesPerCluster = 4096;
    NTFS_VOLUME_DATA_BUFFER ntfs{};
    if (DeviceIoControl(volume, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &ntfs, sizeof ntfs, &returned, nullptr)) {
      const uint64_t mft =
          ntfs.BytesPerCluster ? static_cast<uint64_t>(ntfs.MftValidDataLength.QuadPart) / ntfs.BytesPerCluster : 0;
      const uint64_t mftStart = static_cast<uint64_t>(ntfs.MftStartLcn.QuadPart);
      const uint64_t mirrorStart = static_cast<uint64_t>(ntfs.Mft2StartLcn.QuadPart);
      State.BytesPerCluster = ntfs.BytesPerCluster;
      State.Excludes[0] = {mftStart, mftStart + mft};
      State.Excludes[1] = {static_cast<uint64_t>(ntfs.MftZoneStart.QuadPart),
                           static_cast<uint64_t>(ntfs.MftZoneEnd.QuadPart)};
      State.Excludes[2] = {mirrorStart, mirrorStart + mft};
    }
    ScanVolume(&State, root_.c_str());
    ready_ = true;
  }

  ~PhaseState() {
    if (State.VolumeDeviceHandle) CloseHandle(State.VolumeDeviceHandle);
    FreeItemTree(State.ItemsByLcn);
    delete[] State.MountPoint;
  }

  PhaseState(const PhaseState&) = delete;
  PhaseState& operator=(const PhaseState&) = delete;

  // Opened, measured and analysed.
  bool Ready() const { return ready_; }

  // The analysed item with this path below the mount point (L"\\dir\\file"), or null.
  ItemRecord* Item(const std::wstring& path) {
    const std::wstring full = std::wstring(State.MountPoint) + path;
    for (ItemRecord* item = MinItem(State.ItemsByLcn); item; item = NextItem(item)) {
      if (item->Path && full == item->Path) return item;
    }
    return nullptr;
  }

  DefragState State{};

 private:
  std::wstring root_;
  bool ready_ = false;
};

}  // namespace testsupport
