// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/gui/window_object.h"

#include <mutex>
#include <set>

namespace posix::gui {

namespace {

// Keeps the objects behind window handles and serves the window and timer calls on them. A handle
// is the object's address, and LiveWindows records which addresses are valid, so WindowOf can
// refuse a stale handle without reading through it. WindowsLock guards that set only, not the
// fields of a window. Timers are merely recorded here; the message loop reads them and sends
// WM_TIMER.
std::mutex WindowsLock;
std::set<WindowObject*> LiveWindows;

}  // namespace

HWND NewWindow(int width, int height, WindowProcedure procedure) {
  auto* window = new WindowObject;
  window->Procedure = procedure;
  std::lock_guard<std::mutex> hold(WindowsLock);
  LiveWindows.insert(window);
  HWND handle = reinterpret_cast<HWND>(window);
  // Runs with WindowsLock held, so ResizeWindow must not call WindowOf: std::mutex cannot be
  // locked twice by one thread.
  ResizeWindow(handle, width, height);
  return handle;
}

WindowObject* WindowOf(HWND window) {
  auto* object = reinterpret_cast<WindowObject*>(window);
  std::lock_guard<std::mutex> hold(WindowsLock);
  return LiveWindows.count(object) ? object : nullptr;
}

void ResizeWindow(HWND handle, int width, int height) {
  auto* window = reinterpret_cast<WindowObject*>(handle);
  pixels::PixelBuffer surface(width, height);
  surface.CopyFrom(window->Surface, 0, 0, 0, 0, width, height);
  window->Surface = std::move(surface);
  // The size is taken from the new surface, so that Width and Height always agree with the pixels
  // behind them.
  window->Width = window->Surface.Width();
  window->Height = window->Surface.Height();
}

void DeleteWindow(HWND handle) {
  auto* window = reinterpret_cast<WindowObject*>(handle);
  {
    std::lock_guard<std::mutex> hold(WindowsLock);
    // A second delete of the same handle finds nothing to erase and returns before the object is
    // touched.
    if (LiveWindows.erase(window) == 0) return;
  }
  delete window;
}

}  // namespace posix::gui

BOOL GetClientRect(HWND handle, LPRECT rect) {
  posix::gui::WindowObject* window = posix::gui::WindowOf(handle);
  if (window == nullptr || rect == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *rect = RECT{0, 0, window->Width, window->Height};
  return TRUE;
}

UINT_PTR SetTimer(HWND handle, UINT_PTR id, UINT milliseconds, TIMERPROC callback) {
  posix::gui::WindowObject* window = posix::gui::WindowOf(handle);
  // Only window timers are served: their WM_TIMER goes to the window procedure.
  if (window == nullptr || callback != nullptr) {
    SetLastError(window == nullptr ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
    return 0;
  }
  // Periods below 10 ms are raised: 1 becomes 10, 40 stays 40. Setting an id again replaces its
  // period.
  window->Timers[id] = milliseconds < 10 ? 10 : milliseconds;
  return id == 0 ? 1 : id;
}

BOOL KillTimer(HWND handle, UINT_PTR id) {
  posix::gui::WindowObject* window = posix::gui::WindowOf(handle);
  if (window == nullptr || window->Timers.erase(id) == 0) return FALSE;
  return TRUE;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }
