// SPDX-License-Identifier: GPL-2.0-or-later
// Our layer in place of the screen saver library on POSIX: the program entry with its modes, the
// X11 window, the message loop and closing on input or on a signal.
//
// Modes: "/s" (also "-s", "/S", "/s:...") and "-root" run full screen, but "-root" under
// xscreensaver (XSCREENSAVER_WINDOW set) draws into xscreensaver's window; "/p ID"
// (also "/p:ID") draws a preview into the X window ID; "-window-id ID" or, with no mode, the
// XSCREENSAVER_WINDOW variable draw into a window xscreensaver made; "/c" or nothing else opens
// the configure dialog.
#pragma once

#include <string>
#include <vector>

#include "platform/posix/gui/dialog_model.h"
#include "platform/win_gui.h"

namespace posix::gui {

enum class SaverMode { FullScreen, Preview, GivenWindow, Configure };

struct SaverLaunch {
  SaverMode Mode = SaverMode::Configure;
  unsigned long Window = 0;  // the X window of Preview and GivenWindow
  bool Valid = true;         // false: a window id that is not a number
};

// Reads the modes from the arguments after the program name and from XSCREENSAVER_WINDOW.
SaverLaunch ReadSaverLaunch(const std::vector<std::string>& arguments, const char* xscreensaverWindow);

// Pointer movement beyond this many pixels in either direction closes the full-screen window.
inline constexpr int MouseCloseThreshold = 5;

// Set by DefScreenSaverProc on closing input and by the signals: the loop then destroys the
// window. Reset when a new window starts.
bool CloseRequested();
void RequestClose();
void ResetSaverLoop();
// The exit code given to PostQuitMessage, or -1 while none was posted.
int QuitCode();

// The program's three entry points, handed to the library by the program entry.
struct SaverProgram {
  LRESULT(WINAPI* WindowProcedure)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* ConfigureDialog)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* RegisterDialogClasses)(HANDLE);
  const DialogTemplate* ConfigureTemplate;  // dialog 2003
};

// The program entry: runs the mode and returns the process's exit status.
int RunScreenSaverLibrary(int argc, char** argv, const SaverProgram& program);

}  // namespace posix::gui
