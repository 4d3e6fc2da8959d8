// SPDX-License-Identifier: GPL-2.0-or-later
// The configure dialog and the display name, in one table that both the resource compiler and the
// C++ code read: VantreloSaver.rc turns it into string 1 and dialog 2003 of VantreloSaver.scr, and
// configure_template.cpp into the template the POSIX layer builds its dialog from. Plain C
// preprocessor only, so that windres can read it.
#pragma once

#define SAVER_DISPLAY_NAME "Vantrelo screensaver"

#define CONFIGURE_DIALOG_ID 2003
#define CONFIGURE_DIALOG_CAPTION "Vantrelo screensaver setup"
#define CONFIGURE_DIALOG_FONT_NAME "MS Shell Dlg"
#define CONFIGURE_DIALOG_FONT_SIZE 8
#define CONFIGURE_DIALOG_STYLE (DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU)
#define CONFIGURE_DIALOG_X 6
#define CONFIGURE_DIALOG_Y 18
#define CONFIGURE_DIALOG_WIDTH 180
#define CONFIGURE_DIALOG_HEIGHT 127

#define IDC_CONFIGURE_TITLE 1001
#define IDC_CONFIGURE_COMMAND_LINE 1003
#define IDC_CONFIGURE_SCREEN_SAVERS 1005
#define IDC_CONFIGURE_SETTINGS 1006
#define IDC_CONFIGURE_HOURS_FIRST 1008
#define IDC_CONFIGURE_HOURS_LAST 1014
#define IDC_CONFIGURE_OK 1015

// C(id, class, text, style, x, y, width, height), in resource order; every control is also a
// visible child window.
#define CONFIGURE_DIALOG_CONTROLS(C)                                                                     \
  C(1001, "STATIC", "Vantrelo screensaver v3.5", SS_CENTER, 0, 2, 180, 8)                                \
  C(1002, "STATIC", "Commandline options (optional):", SS_LEFT, 6, 20, 170, 8)                           \
  C(1003, "EDIT", "", ES_LEFT | WS_BORDER | WS_TABSTOP, 5, 29, 169, 13)                                  \
  C(1004, "STATIC", "Screensaver to run after Vantrelo has finished:", SS_LEFT, 5, 51, 180, 8)           \
  C(1005, "COMBOBOX", "", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 5, 60, 115, 100)        \
  C(1006, "BUTTON", "Settings...", BS_PUSHBUTTON | WS_TABSTOP, 124, 60, 51, 13)                          \
  C(1007, "STATIC", "Do not defrag if last run was less than", SS_CENTER, 0, 82, 180, 8)                 \
  C(1008, "BUTTON", "0", BS_RADIOBUTTON, 5, 92, 20, 10)                                                  \
  C(1009, "BUTTON", "1", BS_RADIOBUTTON, 25, 92, 20, 10)                                                 \
  C(1010, "BUTTON", "2", BS_RADIOBUTTON, 45, 92, 20, 10)                                                 \
  C(1011, "BUTTON", "3", BS_RADIOBUTTON, 65, 92, 20, 10)                                                 \
  C(1012, "BUTTON", "4", BS_RADIOBUTTON, 85, 92, 20, 10)                                                 \
  C(1013, "BUTTON", "5", BS_RADIOBUTTON, 105, 92, 20, 10)                                                \
  C(1014, "BUTTON", "6 hours ago", BS_RADIOBUTTON, 125, 92, 60, 10)                                      \
  C(1015, "BUTTON", "OK", BS_PUSHBUTTON | WS_TABSTOP, 70, 108, 40, 13)
