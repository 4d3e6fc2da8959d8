// SPDX-License-Identifier: GPL-2.0-or-later
// A clean screen-saver state, a fake clock and a window without a screen, for the saver's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/clock.h"
#include "engine/front_end.h"
#include "platform/posix/gui/window_object.h"
#include "saver/saver_state.h"
#include "tests/support/engine_words.h"

namespace saver_test {

// Time in these tests stands still until something sleeps: the engine clock reads FakeNowMs, and a
// sleep adds its milliseconds to it at once. SaverTest installs that clock and clears the shared
// Saver state before each test, then clears it again, deletes the windows the test made and
// removes the clock. FakeNowMs itself is not set back.
inline int64_t FakeNowMs = 1'700'000'000'000;
inline int64_t ReadFakeClock() { return FakeNowMs; }
inline void SkipSleep(uint32_t milliseconds) { FakeNowMs += milliseconds; }
inline const EngineClock FakeClock = {ReadFakeClock, SkipSleep};

class SaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineClock(&FakeClock);
    ResetSaver();
    MapRedrawNeeded.store(0);
  }
  void TearDown() override {
    ResetSaver();
    for (HWND window : windows_) posix::gui::DeleteWindow(window);
    SetEngineClock(nullptr);
  }

  // Takes MapMutex itself, so a caller must not hold it: a std::mutex cannot be locked twice by
  // one thread.
  static void ResetSaver() {
    std::lock_guard<std::mutex> hold(Saver.MapMutex);
    ForgetMapPicture();
    ClearStatusLines();
    Saver.StepStartMs = Saver.LastMapUpdateMs = Saver.WorkDone = Saver.WorkTotal = 0;
    Saver.LogFileName.clear();
  }

  HWND Window(int width, int height) {
    windows_.push_back(posix::gui::NewWindow(width, height, nullptr));
    return windows_.back();
  }
  static const pixels::PixelBuffer& Screen(HWND window) { return posix::gui::WindowOf(window)->Surface; }

  // The name is kept in a member, not in a local, so the pointer handed to the state stays good
  // after the return.
  DefragState Volume(uint64_t totalClusters) {
    DefragState state{};
    state.TotalClusters = totalClusters;
    mountPoint_ = L"C:";
    state.MountPoint = mountPoint_.data();
    return state;
  }

 private:
  testsupport::EngineWords words_{1, RunStateRunning};
  std::vector<HWND> windows_;
  std::wstring mountPoint_;
};

}  // namespace saver_test
