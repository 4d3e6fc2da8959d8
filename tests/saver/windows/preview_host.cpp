// SPDX-License-Identifier: GPL-2.0-or-later
// A window for the saver's preview, and a stand-in for another screen saver, for the smoke tests
// under wine. "preview_host SAVER SECONDS"
// opens a white window, starts "SAVER /p <window>" in it, and after SECONDS checks that the saver's
// child window fills it, closes the window and exits with 0 when the saver ended with its parent
// window within ten seconds more. (Wine does not show what another process draws into a child
// window, so the picture itself is checked on Linux.)
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

bool ChildFilled = false;

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER) {
    KillTimer(window, 1);
    HWND child = FindWindowExW(window, nullptr, L"WindowsScreenSaverClass", nullptr);
    RECT inner{};
    RECT outer{};
    ChildFilled = child != nullptr && GetClientRect(child, &inner) && GetClientRect(window, &outer) &&
                  inner.right == outer.right && inner.bottom == outer.bottom && IsWindowVisible(child);
    DestroyWindow(window);
  }
  if (message == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  // Started as a screen saver ("/s"), it only records its command line beside itself, so that a test
  // can see which program was started and how.
  if (count >= 2 && wcscmp(arguments[1], L"/s") == 0) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    HANDLE record = CreateFileW((std::wstring(self) + L".args").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::wstring line = GetCommandLineW();
    DWORD written = 0;
    WriteFile(record, line.c_str(), static_cast<DWORD>(line.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(record);
    return 0;
  }
  if (count < 3) return 2;
  WNDCLASSW hostClass{};
  hostClass.lpfnWndProc = HostProc;
  hostClass.hInstance = instance;
  hostClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  hostClass.lpszClassName = L"VantreloPreviewHost";
  RegisterClassW(&hostClass);
  HWND window = CreateWindowExW(0, hostClass.lpszClassName, L"Preview host", WS_POPUP | WS_VISIBLE, 100, 100, 320, 240,
                                nullptr, nullptr, instance, nullptr);
  std::wstring commandLine =
      L"\"" + std::wstring(arguments[1]) + L"\" /p " + std::to_wstring(reinterpret_cast<uintptr_t>(window));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION saver{};
  if (!CreateProcessW(arguments[1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &saver))
    return 3;
  SetTimer(window, 1, static_cast<UINT>(_wtoi(arguments[2]) * 1000), nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  if (!ChildFilled) return 5;
  return WaitForSingleObject(saver.hProcess, 10000) == WAIT_OBJECT_0 ? 0 : 4;
}
