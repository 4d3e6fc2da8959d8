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
