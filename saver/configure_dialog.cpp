// SPDX-License-Identifier: GPL-2.0-or-later
// The configure dialog's procedure and its list of the installed screen savers that have a
// configure dialog of their own.
#include "saver/configure_dialog.h"

#include <cwctype>
#include <string>

#include "engine/messages.h"
#include "engine/text.h"
#include "saver/configure_dialog_template.h"
#include "saver/map_render.h"
#include "saver/saver_library.h"
#include "saver/saver_state.h"
#include "saver/saver_window.h"
#include "saver/settings.h"

namespace {

constexpr int TextUnits = 512;  // terminator included
constexpr wchar_t BlackScreen[] = L"[black screen]";
constexpr wchar_t WindowsKeyPath[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Upper-cases one character for comparison. towupper follows the C locale, which decides which
// letters beyond ASCII match.
wint_t Folded(wchar_t c, bool path) {
  // Both separators name the same path on Windows; the POSIX layer's own paths use slashes.
  if (path && c == L'/') c = L'\\';
  return towupper(static_cast<wint_t>(c));
}

bool SameText(const std::wstring& a, const std::wstring& b, bool path = false) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (Folded(a[k], path) != Folded(b[k], path)) return false;
  }
  return true;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return SameText(a, b, true); }

// HoursToWait as the number of its radio button; empty or not a number counts as 0.
int HoursButton() {
  const std::wstring text = ReadSetting(L"HoursToWait");
  unsigned long hours = 0;
  for (wchar_t c : text) {
    // Stops at the first other character: "12x" counts as 12, "-1" as 0.
    if (c < L'0' || c > L'9') break;
    hours = hours * 10 + static_cast<unsigned long>(c - L'0');
    // Keeps the number at 10000009 or below, so that the sum with the first button's number fits
    // an int.
    if (hours > 1000000) break;  // far outside the buttons already
  }
  return IDC_CONFIGURE_HOURS_FIRST + static_cast<int>(hours);
}

// A stored hour count may name a control outside the row of buttons; such a number is ignored
// here, so callers need not check it.
void MarkHoursButton(HWND dialog, int id, UINT check) {
  if (id >= IDC_CONFIGURE_HOURS_FIRST && id <= IDC_CONFIGURE_HOURS_LAST) CheckDlgButton(dialog, id, check);
}

std::wstring SelectedEntry(HWND dialog) {
  const LRESULT index = SendDlgItemMessageW(dialog, IDC_CONFIGURE_SCREEN_SAVERS, CB_GETCURSEL, 0, 0);
  if (index == CB_ERR) return std::wstring();
  const LRESULT length =
      SendDlgItemMessageW(dialog, IDC_CONFIGURE_SCREEN_SAVERS, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  // The length excludes the terminator, so 511 characters still fit. CB_GETLBTEXT takes no buffer
  // size, which is why the length is checked before the text is fetched.
  if (length == CB_ERR || length >= TextUnits) return std::wstring();
  wchar_t text[TextUnits] = {};
  SendDlgItemMessageW(dialog, IDC_CONFIGURE_SCREEN_SAVERS, CB_GETLBTEXT, static_cast<WPARAM>(index),
                      reinterpret_cast<LPARAM>(text));
  return text;
}

bool ReadSystemRoot(std::wstring* root) {
  HKEY key = nullptr;
  wchar_t text[TextUnits] = {};
  LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, WindowsKeyPath, 0, KEY_READ, &key);
  if (result == ERROR_SUCCESS) {
    // In bytes, as the registry call expects, not in characters.
    DWORD size = sizeof text;
    result = RegQueryValueExW(key, L"SystemRoot", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    // Registry text may come without a terminator; this bounds the string even when the value
    // fills the buffer.
    text[TextUnits - 1] = 0;
  }
  // Covers a failed open as well as a failed query, since both leave their code in result.
  if (result != ERROR_SUCCESS) {
    SaverReportMessage(
        3, nullptr,
        FormatMessage512("Getting key \"HKEY_LOCAL_MACHINE\\%s\\SystemRoot\": %s", NarrowText(WindowsKeyPath).c_str(),
                         SystemErrorText(static_cast<uint32_t>(result)).c_str())
            .c_str());
    return false;
  }
  *root = text;
  return true;
}

struct ListPass {
  HWND Dialog;
  int Mode;
  std::wstring Choice;  // mode 1: the stored path; mode 2: the chosen name
};

// One screen saver file: offered when it has dialog 2003, under its string 1 or its file name.
void ConsiderScreenSaver(const ListPass& pass, const std::wstring& path, const wchar_t* fileName) {
  // Keeps this program itself out of the list, whether the folder gives its long or its short
  // path.
  if (SamePath(path, Saver.ModuleLongPath) || SamePath(path, Saver.ModuleShortPath)) return;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return;
  wchar_t text[TextUnits] = {};
  const std::wstring name =
      LoadStringW(static_cast<HINSTANCE>(module), 1, text, TextUnits) > 0 ? std::wstring(text) : fileName;
  const bool configurable = FindResourceW(module, MAKEINTRESOURCEW(CONFIGURE_DIALOG_ID), RT_DIALOG) != nullptr;
  // The name is already copied and the dialog looked up, so the module can go before either way
  // out.
  FreeLibrary(module);
  if (!configurable) {
    SaverReportMessage(
        0, nullptr, FormatMessage512("Screensaver has no 2003 dialog: %s", NarrowText(path.c_str()).c_str()).c_str());
    return;
  }
  if (pass.Mode == 1) {
    SendDlgItemMessageW(pass.Dialog, IDC_CONFIGURE_SCREEN_SAVERS, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(name.c_str()));
    if (SamePath(path, pass.Choice)) {
      // The search starts at the top and matches by beginning, so among entries that start with
      // this name the first one is selected.
      SendDlgItemMessageW(pass.Dialog, IDC_CONFIGURE_SCREEN_SAVERS, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                          reinterpret_cast<LPARAM>(name.c_str()));
    }
  } else if (SameText(name, pass.Choice)) {
    // The scan goes on after a match, so when several files share a name, the last one found is
    // stored.
    WriteSetting(L"AlternateScreenSaver", path);
  }
}

// Passes each match in one folder on, without descending into subfolders. A folder without
// matches, or one that cannot be read, adds nothing.
void ScanFolder(const ListPass& pass, const std::wstring& folder) {
  const std::wstring pattern = folder + L"\\*.scr";
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    ConsiderScreenSaver(pass, folder + L"\\" + name, found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

void StartSettingsOfAlternate() {
  const std::wstring path = ReadSetting(L"AlternateScreenSaver");
  if (path.empty()) return;
  // The path is the program; the command line only quotes it, so no part of it is run as another.
  std::wstring commandLine = L"\"" + path + L"\" /c";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process)) {
    // The started program runs on by itself; the dialog neither waits for it nor needs its
    // handles.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

void OnInitDialog(HWND dialog) {
  FindModulePaths();
  StartNewLog();
  SetDlgItemTextW(dialog, IDC_CONFIGURE_COMMAND_LINE, ReadSetting(L"CommandLine").c_str());
  ListScreenSavers(dialog, 1);
  MarkHoursButton(dialog, HoursButton(), BST_CHECKED);
  WriteSetting(L"LastRun", L"0");
}

}  // namespace

// Mode 1 fills the list; mode 2 stores the path behind the selected entry. The list holds names
// without paths, so mode 2 scans the folders again to find the file. If the system root cannot be
// read, neither mode changes anything.
void ListScreenSavers(HWND dialog, int mode) {
  ListPass pass{dialog, mode, mode == 1 ? ReadSetting(L"AlternateScreenSaver") : SelectedEntry(dialog)};
  std::wstring root;
  if (!ReadSystemRoot(&root)) return;
  ScanFolder(pass, root + L"\\system32");
  ScanFolder(pass, root);
  if (mode == 1) {
    // Inserting at index 0 bypasses sorting, and doing it after the scan keeps this entry on top.
    SendDlgItemMessageW(dialog, IDC_CONFIGURE_SCREEN_SAVERS, CB_INSERTSTRING, 0, reinterpret_cast<LPARAM>(BlackScreen));
    if (pass.Choice.empty()) SendDlgItemMessageW(dialog, IDC_CONFIGURE_SCREEN_SAVERS, CB_SETCURSEL, 0, 0);
  } else if (SameText(pass.Choice, BlackScreen)) {
    // An empty path stands for the black screen; mode 1 selects that entry when it reads one.
    WriteSetting(L"AlternateScreenSaver", L"");
  }
}

// Fills the controls from the settings on WM_INITDIALOG, then writes every change back as its
// WM_COMMAND arrives. Returning FALSE leaves a message to the dialog's default handling.
BOOL WINAPI ScreenSaverConfigureDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    OnInitDialog(dialog);
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  // The notification code in the high word is not looked at, so every notification from a control
  // takes the same branch.
  const int control = LOWORD(wParam);
  switch (control) {
    case IDC_CONFIGURE_COMMAND_LINE: {
      wchar_t text[TextUnits] = {};
      GetDlgItemTextW(dialog, control, text, TextUnits);
      WriteSetting(L"CommandLine", text);
      return TRUE;
    }
    case IDC_CONFIGURE_SCREEN_SAVERS:
      ListScreenSavers(dialog, 2);
      return TRUE;
    case IDC_CONFIGURE_SETTINGS:
      StartSettingsOfAlternate();
      return TRUE;
    case IDC_CONFIGURE_OK:
    // Both ways of closing do the same: changes are already stored, so cancelling does not undo
    // them.
    case IDCANCEL:
      EndDialog(dialog, 0);
      return TRUE;
    default:
      break;
  }
  if (control < IDC_CONFIGURE_HOURS_FIRST || control > IDC_CONFIGURE_HOURS_LAST) return FALSE;
  // Must come before the write below, because the old button is found from the stored setting.
  MarkHoursButton(dialog, HoursButton(), BST_UNCHECKED);
  // The button's offset in the row is the hour count: the third button stores "2".
  WriteSetting(L"HoursToWait", std::to_wstring(control - IDC_CONFIGURE_HOURS_FIRST));
  CheckDlgButton(dialog, control, BST_CHECKED);
  return TRUE;
}
