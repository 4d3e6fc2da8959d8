// SPDX-License-Identifier: GPL-2.0-or-later
// The configure dialog's list of other screen savers (combo box 1005).
#pragma once

#include "platform/win_gui.h"

// Mode 1 fills the combo box and selects the current choice; mode 2 stores the combo box's
// selected entry as AlternateScreenSaver.
void ListScreenSavers(HWND dialog, int mode);
