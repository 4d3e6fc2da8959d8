// SPDX-License-Identifier: GPL-2.0-or-later
// The parts of the screen saver library that need no display: the modes, the globals, the
// closing rules of DefScreenSaverProc and the quit message.
#include "platform/posix/gui/saver_library.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "saver/saver_library.h"

// Decides how the saver starts and when it must close, without touching a display. ReadSaverLaunch
// turns the arguments and the xscreensaver variable into a mode and a window id. While a window
// runs, DefScreenSaverProc maps input to RequestClose and PostQuitMessage stores the exit code;
// the message loop polls both through CloseRequested and QuitCode. ResetSaverLoop has to run
// before a new window's loop, or that loop would end at once on the old state.
HINSTANCE hMainInstance = nullptr;
HWND hMainWindow = nullptr;
BOOL fChildPreview = FALSE;

namespace posix::gui {

namespace {

std::atomic<bool> Closing{false};
// -1 means that nothing was posted. The loop runs while the value is below 0.
std::atomic<int> Quit{-1};
bool HavePointer = false;
int PointerX = 0;
int PointerY = 0;

bool ReadWindowId(const std::string& text, unsigned long* window) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno, which it does not clear on success, so it is
  // cleared first.
  errno = 0;
  const unsigned long value = strtoul(text.c_str(), &end, 0);  // decimal or 0x hexadecimal
  // The whole text must be a number other than 0: "0x1a00007" gives 27262983, while "12ab" and "0"
  // are refused.
  if (errno != 0 || end == text.c_str() || *end != 0 || value == 0) return false;
  *window = value;
  return true;
}

// "/s", "-S", "/s:123": the mode letter after one slash or dash.
char ModeLetter(const std::string& argument, std::string* glued) {
  if (argument.size() < 2 || (argument[0] != '/' && argument[0] != '-')) return 0;
  // Setting bit 0x20 makes an ASCII capital small, so "/S" reads as 's'.
  const char letter = static_cast<char>(argument[1] | 0x20);
  // A longer word is no mode: "/scr" gives 0 and is passed over. "/p:123" leaves "123" in glued,
  // and "/p:" leaves it empty.
  if (argument.size() > 2 && argument[2] != ':' && argument[2] != ' ') return 0;
  *glued = argument.size() > 3 ? argument.substr(3) : std::string();
  return letter;
}

}  // namespace

SaverLaunch ReadSaverLaunch(const std::vector<std::string>& arguments, const char* xscreensaverWindow) {
  SaverLaunch launch;
  for (size_t k = 0; k < arguments.size(); ++k) {
    const std::string& argument = arguments[k];
    if (argument == "-root") {
      // Under xscreensaver the root to draw on is its own window, named in the environment.
      if (xscreensaverWindow != nullptr && xscreensaverWindow[0] != 0) {
        launch.Mode = SaverMode::GivenWindow;
        launch.Valid = ReadWindowId(xscreensaverWindow, &launch.Window);
      } else {
        launch.Mode = SaverMode::FullScreen;
      }
      return launch;
    }
    if (argument == "-window-id" || argument == "--window-id") {
      launch.Mode = SaverMode::GivenWindow;
      launch.Valid = k + 1 < arguments.size() && ReadWindowId(arguments[k + 1], &launch.Window);
      return launch;
    }
    std::string glued;
    switch (ModeLetter(argument, &glued)) {
      case 's':
        launch.Mode = SaverMode::FullScreen;
        return launch;
      case 'p':
        launch.Mode = SaverMode::Preview;
        // With no id glued on, the next argument is taken. If there is none either, glued stays
        // empty, ReadWindowId refuses it and Valid becomes false.
        if (glued.empty() && k + 1 < arguments.size()) glued = arguments[k + 1];
        launch.Valid = ReadWindowId(glued, &launch.Window);
        return launch;
      case 'c':
        launch.Mode = SaverMode::Configure;
        return launch;
      default:
        break;
    }
  }
  // Reached only when no argument chose a mode, so an explicit mode wins over the variable. With
  // neither, the defaults of SaverLaunch stand and the configure dialog opens.
  if (xscreensaverWindow != nullptr && xscreensaverWindow[0] != 0) {
    launch.Mode = SaverMode::GivenWindow;
    launch.Valid = ReadWindowId(xscreensaverWindow, &launch.Window);
  }
  return launch;
}

bool CloseRequested() { return Closing.load(); }
void RequestClose() { Closing.store(true); }
void ResetSaverLoop() {
  Closing.store(false);
  Quit.store(-1);
  HavePointer = false;
}
int QuitCode() { return Quit.load(); }

}  // namespace posix::gui

void PostQuitMessage(int exitCode) { posix::gui::Quit.store(exitCode); }

LRESULT WINAPI DefScreenSaverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A preview, and a window that xscreensaver gave us, never read input: their owner ends them.
  if (!fChildPreview && window == hMainWindow) {
    switch (message) {
      case WM_KEYDOWN:
      case WM_SYSKEYDOWN:
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
        posix::gui::RequestClose();
        return 0;
      case WM_ACTIVATEAPP:
        if (wParam == FALSE) posix::gui::RequestClose();
        return 0;
      case WM_MOUSEMOVE: {
        // Each half of lParam is a signed 16-bit coordinate: 0x0003FFFE is x = -2, y = 3. Without
        // the casts to int16_t, -2 would read as 65534.
        const int x = static_cast<int16_t>(lParam & 0xFFFF);
        const int y = static_cast<int16_t>((lParam >> 16) & 0xFFFF);
        using posix::gui::HavePointer, posix::gui::PointerX, posix::gui::PointerY;
        // The first position is only remembered, since a move may be reported without the user
        // touching the mouse. It is not updated later, so slow movement adds up: from (100, 100),
        // a move to (105, 100) stays open and one to (106, 100) closes.
        if (!HavePointer) {
          HavePointer = true, PointerX = x, PointerY = y;
        } else if (abs(x - PointerX) > posix::gui::MouseCloseThreshold ||
                   abs(y - PointerY) > posix::gui::MouseCloseThreshold) {
          posix::gui::RequestClose();
        }
        return 0;
      }
      default:
        break;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}
