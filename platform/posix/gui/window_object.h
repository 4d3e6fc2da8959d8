// SPDX-License-Identifier: GPL-2.0-or-later
// What stands behind an HWND of the POSIX layer: a client area with the picture it shows, its
// timers and its window procedure. The X11 back end gives it a way to show the picture; without
// one (tests) the picture is only kept, so drawing can be checked without a display.
#pragma once

#include <functional>
#include <map>

#include "platform/posix/gui/pixel_buffer.h"
#include "platform/win_gui.h"

namespace posix::gui {

using WindowProcedure = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WindowObject {
  int Width = 0;  // client size
  int Height = 0;
  pixels::PixelBuffer Surface;      // the picture the window shows, Width x Height
  std::function<void()> Present;    // hands Surface to the screen after a copy into it
  std::map<UINT_PTR, UINT> Timers;  // id -> period in milliseconds
  WindowProcedure Procedure = nullptr;
};

// A window with a client area of width x height and no screen behind it.
HWND NewWindow(int width, int height, WindowProcedure procedure);
// The window's object, or null for a handle that is not a live window.
WindowObject* WindowOf(HWND window);
// A new client size; the picture is kept where it fits, the rest black.
void ResizeWindow(HWND window, int width, int height);
void DeleteWindow(HWND window);

}  // namespace posix::gui
