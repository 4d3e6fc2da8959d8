// SPDX-License-Identifier: GPL-2.0-or-later
// Our screen saver library on POSIX: the modes it reads and the input that closes the window.
#include "platform/posix/gui/saver_library.h"

#include <gtest/gtest.h>

#include "platform/posix/gui/window_object.h"
#include "saver/saver_library.h"

namespace {

using posix::gui::SaverMode;

// Two tables drive the launch reader and the default window procedure. The first test gives
// ReadSaverLaunch an argument list and an optional window id from the environment, and compares
// the window only for valid launches: "/P:0x2a" must give 42, and an environment id turns "-root"
// into that window but leaves "/c:99" a configure call. The second sends messages to
// DefScreenSaverProc and reads CloseRequested, resetting the loop before each case so that no
// earlier request counts.
TEST(SaverLaunchTest, ModesOfWindowsAndOfXscreensaver) {
  const struct {
    std::vector<std::string> Arguments;
    const char* Environment;
    SaverMode Mode;
    unsigned long Window;
    bool Valid;
  } cases[] = {
      {{"/s"}, nullptr, SaverMode::FullScreen, 0, true},
      {{"-S"}, nullptr, SaverMode::FullScreen, 0, true},
      {{"/s:1234"}, nullptr, SaverMode::FullScreen, 0, true},
      {{"-root"}, nullptr, SaverMode::FullScreen, 0, true},
      {{"-root"}, "77", SaverMode::GivenWindow, 77, true},
      {{"/p", "1234"}, nullptr, SaverMode::Preview, 1234, true},
      {{"/P:0x2a"}, nullptr, SaverMode::Preview, 42, true},
      {{"/p"}, nullptr, SaverMode::Preview, 0, false},
      {{"-window-id", "0x400007"}, nullptr, SaverMode::GivenWindow, 0x400007, true},
      {{"-window-id", "window"}, nullptr, SaverMode::GivenWindow, 0, false},
      {{}, "0x600001", SaverMode::GivenWindow, 0x600001, true},
      {{}, nullptr, SaverMode::Configure, 0, true},
      {{"/c:99"}, "0x600001", SaverMode::Configure, 0, true},
      {{"/sx"}, nullptr, SaverMode::Configure, 0, true},
  };
  for (const auto& test : cases) {
    const posix::gui::SaverLaunch launch = posix::gui::ReadSaverLaunch(test.Arguments, test.Environment);
    const std::string shown = test.Arguments.empty() ? "(none)" : test.Arguments[0];
    EXPECT_EQ(launch.Mode, test.Mode) << shown;
    EXPECT_EQ(launch.Valid, test.Valid) << shown;
    if (test.Valid) {
      EXPECT_EQ(launch.Window, test.Window) << shown;
    }
  }
}

// Packs a point as mouse messages carry it, y in the high 16 bits and x in the low: At(3, 3) is
// 0x30003. The masks keep a negative x from spilling into y.
LPARAM At(int x, int y) { return static_cast<LPARAM>((y & 0xFFFF) << 16 | (x & 0xFFFF)); }

TEST(DefScreenSaverProcTest, InputClosesTheFullScreenWindowButNeverAPreview) {
  HWND window = posix::gui::NewWindow(10, 10, nullptr);
  const struct {
    UINT Message;
    WPARAM WParam;
    bool Preview;
    bool Closes;
  } cases[] = {
      {WM_KEYDOWN, 38, false, true},        {WM_LBUTTONDOWN, 0, false, true},     {WM_RBUTTONDOWN, 0, false, true},
      {WM_ACTIVATEAPP, FALSE, false, true}, {WM_ACTIVATEAPP, TRUE, false, false}, {WM_TIMER, 1, false, false},
      {WM_KEYDOWN, 38, true, false},        {WM_LBUTTONDOWN, 0, true, false},
  };
  hMainWindow = window;
  for (const auto& test : cases) {
    posix::gui::ResetSaverLoop();
    fChildPreview = test.Preview;
    DefScreenSaverProc(window, test.Message, test.WParam, At(3, 3));
    EXPECT_EQ(posix::gui::CloseRequested(), test.Closes) << "message " << test.Message;
  }
  // The pointer may drift a little; beyond the threshold it closes.
  fChildPreview = FALSE;
  posix::gui::ResetSaverLoop();
  const int limit = posix::gui::MouseCloseThreshold;
  // The second and third points are 2 * limit apart, so the window stays open only if both are
  // measured from the first point and a distance of exactly limit is still allowed.
  for (const int x : {100, 100 + limit, 100 - limit}) DefScreenSaverProc(window, WM_MOUSEMOVE, 0, At(x, 50 + limit));
  EXPECT_FALSE(posix::gui::CloseRequested());
  // x is back at its start and y is limit + 1 away from the first 50 + limit, so the vertical
  // distance alone has to close the window.
  DefScreenSaverProc(window, WM_MOUSEMOVE, 0, At(100, 50 - 1));
  EXPECT_TRUE(posix::gui::CloseRequested());
  posix::gui::ResetSaverLoop();
  hMainWindow = nullptr;
  fChildPreview = FALSE;
  posix::gui::DeleteWindow(window);
}

}  // namespace
