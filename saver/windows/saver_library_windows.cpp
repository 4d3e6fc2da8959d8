// SPDX-License-Identifier: GPL-2.0-or-later
// Our layer in place of the screen saver library on Windows (the toolchain's is an empty stub):
// the program entry with the modes "/s", "/p <window>" and "/c", the window class, the message
// loop, and closing on input.
#include <cwchar>
#include <cwctype>

#include "saver/configure_dialog_template.h"
#include "saver/saver_library.h"

HINSTANCE hMainInstance = nullptr;
HWND hMainWindow = nullptr;
BOOL fChildPreview = FALSE;

namespace {

const wchar_t SaverClass[] = L"WindowsScreenSaverClass";
// Pointer movement beyond this many pixels in either direction closes the window.
constexpr int MouseCloseThreshold = 5;

bool HavePointer = false;
POINT FirstPointer{0, 0};

// The quit message goes first, so that the loop ends as soon as the program returns from
// WM_DESTROY.
LRESULT CALLBACK RealSaverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) PostQuitMessage(0);
  return ScreenSaverProc(window, message, wParam, lParam);
}

void Close(HWND window) { PostMessageW(window, WM_CLOSE, 0, 0); }

bool RegisterSaverClass(HINSTANCE instance) {
  WNDCLASSW saverClass{};
  saverClass.style = CS_DBLCLKS;
  saverClass.lpfnWndProc = RealSaverProc;
  saverClass.hInstance = instance;
  saverClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  saverClass.lpszClassName = SaverClass;
  return RegisterClassW(&saverClass) != 0;
}

int RunLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

int RunFullScreen(HINSTANCE instance) {
  if (!RegisterSaverClass(instance)) return 1;
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  fChildPreview = FALSE;
  hMainWindow = CreateWindowExW(WS_EX_TOPMOST, SaverClass, L"Vantrelo screensaver", WS_POPUP | WS_VISIBLE, left, top,
                                width, height, nullptr, nullptr, instance, nullptr);
  if (hMainWindow == nullptr) return 1;
  ShowCursor(FALSE);
  SetForegroundWindow(hMainWindow);
  return RunLoop();
}

int RunPreview(HINSTANCE instance, HWND parent) {
  RECT client{};
  if (!IsWindow(parent) || !GetClientRect(parent, &client) || !RegisterSaverClass(instance)) return 1;
  fChildPreview = TRUE;
  hMainWindow = CreateWindowExW(0, SaverClass, L"Preview", WS_CHILD | WS_VISIBLE, 0, 0, client.right, client.bottom,
                                parent, nullptr, instance, nullptr);
  if (hMainWindow == nullptr) return 1;
  return RunLoop();
}

// The mode letter of "/s", "-S", "/p:123"; what is glued after a colon goes to *glued.
wchar_t ModeLetter(const wchar_t* argument, const wchar_t** glued) {
  *glued = nullptr;
  if ((argument[0] != L'/' && argument[0] != L'-') || argument[1] == 0) return 0;
  if (argument[2] != 0 && argument[2] != L':') return 0;
  if (argument[2] == L':') *glued = argument + 3;
  return static_cast<wchar_t>(towlower(argument[1]));
}

HWND WindowFromText(const wchar_t* text) {
  if (text == nullptr || *text == 0) return nullptr;
  wchar_t* end = nullptr;
  const unsigned long long value = wcstoull(text, &end, 10);
  return *end == 0 ? reinterpret_cast<HWND>(static_cast<uintptr_t>(value)) : nullptr;
}

// The program's procedure returns BOOL, the dialog manager's type INT_PTR.
INT_PTR CALLBACK ConfigureDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  return ScreenSaverConfigureDialog(dialog, message, wParam, lParam);
}

int RunConfigureDialog(HINSTANCE instance) {
  if (!RegisterDialogClasses(instance)) return 1;
  DialogBoxW(instance, MAKEINTRESOURCEW(CONFIGURE_DIALOG_ID), nullptr, ConfigureDialogProc);
  return 0;
}

}  // namespace

LRESULT WINAPI DefScreenSaverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!fChildPreview) {
    switch (message) {
      case WM_SETCURSOR:
        SetCursor(nullptr);
        return TRUE;
      case WM_KEYDOWN:
      case WM_SYSKEYDOWN:
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
        Close(window);
        return 0;
      case WM_ACTIVATEAPP:
        if (wParam == FALSE) Close(window);
        break;
      case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) Close(window);
        break;
      case WM_POWERBROADCAST:
        Close(window);
        break;
      case WM_MOUSEMOVE: {
        POINT now;
        GetCursorPos(&now);
        if (!HavePointer) {
          HavePointer = true;
          FirstPointer = now;
        } else if (abs(now.x - FirstPointer.x) > MouseCloseThreshold ||
                   abs(now.y - FirstPointer.y) > MouseCloseThreshold) {
          Close(window);
        }
        return 0;
      }
      case WM_SYSCOMMAND:
        // No second screen saver over this one, and no task switching while it runs.
        if ((wParam & 0xFFF0) == SC_SCREENSAVE || (wParam & 0xFFF0) == SC_NEXTWINDOW ||
            (wParam & 0xFFF0) == SC_PREVWINDOW)
          return 0;
        break;
      default:
        break;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  hMainInstance = instance;
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  int status = 0;
  bool ran = false;
  for (int k = 1; arguments != nullptr && k < count && !ran; ++k) {
    const wchar_t* glued = nullptr;
    switch (ModeLetter(arguments[k], &glued)) {
      case L's':
        status = RunFullScreen(instance);
        ran = true;
        break;
      case L'p':
        status = RunPreview(instance, WindowFromText(glued != nullptr ? glued
                                                     : k + 1 < count  ? arguments[k + 1]
                                                                      : nullptr));
        ran = true;
        break;
      case L'c':
        status = RunConfigureDialog(instance);
        ran = true;
        break;
      case L'a':
        ran = true;  // the password change: this saver has no password
        break;
      default:
        break;
    }
  }
  if (!ran) status = RunConfigureDialog(instance);
  LocalFree(arguments);
  // The worker may still be inside the engine: it ends with the process.
  ExitProcess(static_cast<UINT>(status));
}
