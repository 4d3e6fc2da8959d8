// SPDX-License-Identifier: GPL-2.0-or-later
// Dialog 2003 as the POSIX layer builds it, from the same table as the program's resources.
#pragma once

#ifndef _WIN32

#include "platform/posix/gui/dialog_model.h"

const posix::gui::DialogTemplate& ConfigureDialogTemplate();

#endif
