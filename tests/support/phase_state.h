// SPDX-License-Identifier: GPL-2.0-or-later
// An engine state over a mounted drive, set up as the volume runner sets it up before its steps
// (volume opened, size and MFT zones read) and analysed, so that a test can run one step alone.
#pragma once

#include <cstring>
#include <string>

#include "engine/analysis.h"
#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "engine/runner.h"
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

    if (!ReadGeometry(&State, root_.c_str())) return;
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
