// SPDX-License-Identifier: GPL-2.0-or-later
// Dialogs built from a dialog template, kept in memory: the controls' texts, the combo boxes'
// lists and selections and the buttons' marks, behind the Windows dialog calls. A toolkit window
// shows a dialog and reports the user's input through the User* calls, each of which delivers
// WM_COMMAND to the dialog procedure as Windows does; tests drive a dialog the same way.
#pragma once

#include <string>
#include <vector>

#include "platform/win_gui.h"

namespace posix::gui {

struct DialogControl {
  int Id;
  std::wstring Class;  // "STATIC", "EDIT", "COMBOBOX" or "BUTTON"
  std::wstring Text;
  DWORD Style;              // WS_CHILD and WS_VISIBLE included
  int X, Y, Width, Height;  // dialog units
};

struct DialogTemplate {
  std::wstring Caption;
  std::wstring FontName;
  int FontSize;  // points
  DWORD Style;
  int X, Y, Width, Height;              // dialog units
  std::vector<DialogControl> Controls;  // in resource order
};

using DialogProcedure = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

// Makes the dialog and delivers WM_INITDIALOG. Destroy it with DestroyDialog.
HWND CreateDialogFrom(const DialogTemplate& dialogTemplate, DialogProcedure procedure);
void DestroyDialog(HWND dialog);
const DialogTemplate* TemplateOf(HWND dialog);

// The user's input.
void UserTypes(HWND dialog, int id, const std::wstring& text);  // EN_CHANGE
void UserChooses(HWND dialog, int id, int index);               // CBN_SELCHANGE
void UserClicks(HWND dialog, int id);                           // BN_CLICKED
void UserCancels(HWND dialog);                                  // IDCANCEL: Esc or the close box

// What the dialog shows.
std::wstring ControlText(HWND dialog, int id);
std::vector<std::wstring> ComboEntries(HWND dialog, int id);
int ComboSelection(HWND dialog, int id);  // CB_ERR when none
// True once EndDialog was called, with its result.
bool DialogEnded(HWND dialog, intptr_t* result);

}  // namespace posix::gui
