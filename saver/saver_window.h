// SPDX-License-Identifier: GPL-2.0-or-later
// The screen saver's window: its state set up on WM_CREATE, the repaint timer, and the bounded
// wait for the engine on WM_DESTROY.
#pragma once

#include "platform/win_gui.h"

struct SaverWindowCalls {
  void (*Sleep)(DWORD milliseconds);
  void (*StartWorker)();  // starts SaverWorker on a thread of its own, never joined
};

// Null restores the real calls.
void SetSaverWindowCalls(const SaverWindowCalls* calls);

// The program's long and short paths into Saver, and a new log derived from them (the last one
// deleted). The window does this on WM_CREATE and the configure dialog on WM_INITDIALOG.
void FindModulePaths();
void StartNewLog();
