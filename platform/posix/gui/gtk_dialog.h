// SPDX-License-Identifier: GPL-2.0-or-later
// A modal GTK 3 window that shows a dialog of the dialog layer and hands the user's input to it.
#pragma once

#include "platform/posix/gui/dialog_model.h"

namespace posix::gui {

// Shows the dialog until its procedure calls EndDialog (or the user cancels and the procedure
// ends it). Returns EndDialog's result, or -1 when no display can be opened.
intptr_t RunModalDialog(const DialogTemplate& dialogTemplate, DialogProcedure procedure);

}  // namespace posix::gui
