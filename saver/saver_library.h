// SPDX-License-Identifier: GPL-2.0-or-later
// The screen saver library's contract, which our own layers provide on both platforms (the
// toolchain's library is an empty stub): the program entry and its modes, the full-screen and
// preview windows, the message loop and closing on input. The program supplies the three entry
// points declared last.
#pragma once

#include "platform/win_gui.h"

extern HINSTANCE hMainInstance;
extern HWND hMainWindow;
extern BOOL fChildPreview;  // non-zero in a preview window

// What the program's window procedure hands every message to: it closes the window on user
// input outside a preview and otherwise does what the default window procedure does.
LRESULT WINAPI DefScreenSaverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

LRESULT WINAPI ScreenSaverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI ScreenSaverConfigureDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
BOOL WINAPI RegisterDialogClasses(HANDLE instance);
