// SPDX-License-Identifier: GPL-2.0-or-later
// A memory volume mounted as C:, opened as the volume runner opens it and its items analysed by the
// directory walk, for the tests of one step's moves.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "platform/posix/drives.h"
#include "platform/posix/volumes/memory/memory_volume.h"
#include "tests/support/engine_words.h"
#include "tests/support/memory_host.h"
#include "tests/support/recording_hooks.h"

namespace testsupport {

// One move request as the engine reported it or the volume received it.
struct MoveRequest {
  uint64_t Vcn;
  uint64_t FromLcn;
  uint64_t ToLcn;
  uint64_t Clusters;
  bool operator==(const MoveRequest&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const MoveRequest& r) {
  return out << "{vcn " << r.Vcn << ", " << r.FromLcn << " -> " << r.ToLcn << ", " << r.Clusters << "}";
}

class OpenedVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { posix::ResetHost(); }
  void TearDown() override {
    Close();
    posix::ResetHost();
  }

  // Mounts the fixture as C: and analyses its items; the progress figures are left at 0 as a phase
  // report leaves them for the step that follows.
  void Open(const std::string& fixture) {
    Close();
    posix::ResetHost();
    volume_ = MountMemory(L'C', fixture);
    ASSERT_TRUE(volume_);
    state_ = DefragState{};
    state_.MountPoint = new wchar_t[3]{L'C', L':', 0};
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", state_.VolumeName, VolumeNameCapacity));
    size_t length = std::wcslen(state_.VolumeName);
    if (length > 0 && state_.VolumeName[length - 1] == L'\\') state_.VolumeName[length - 1] = 0;
    state_.VolumeDeviceHandle = CreateFileW(state_.VolumeName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(state_.VolumeDeviceHandle, INVALID_HANDLE_VALUE);
    state_.TotalClusters = volume_->TotalClusters();
    state_.BytesPerCluster = volume_->BytesPerCluster();
    ScanDirectory(&state_, L"C:\\*");
    state_.StepWorkTotal = 0;
    state_.StepWorkDone = 0;
    hooks_.Clear();
  }

  virtual void Close() {
    if (state_.VolumeDeviceHandle && state_.VolumeDeviceHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(state_.VolumeDeviceHandle);
    }
    FreeItemTree(state_.ItemsByLcn);
    delete[] state_.MountPoint;
    state_ = DefragState{};
  }

  // The analysed record of C:\name.
  ItemRecord* FindItem(const wchar_t* name) {
    const std::wstring path = std::wstring(L"C:\\") + name;
    for (ItemRecord* item = MinItem(state_.ItemsByLcn); item; item = NextItem(item)) {
      if (item->Path && path == item->Path) return item;
    }
    ADD_FAILURE() << "no item " << testing::PrintToString(path);
    return nullptr;
  }

  // The move requests as the engine reported them.
  std::vector<MoveRequest> Reported() const {
    std::vector<MoveRequest> out;
    for (const RecordedMove& m : hooks_.Moves) out.push_back({m.Vcn, m.FromLcn, m.ToLcn, m.Clusters});
    return out;
  }

  EngineWords words_{3, RunStateRunning};
  DefragState state_{};
  std::shared_ptr<posix::MemoryVolume> volume_;
  RecordingHooks hooks_;
};

}  // namespace testsupport
