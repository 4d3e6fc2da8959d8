// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/configure_template.h"

#ifndef _WIN32

#include "saver/configure_dialog_template.h"

// Expands the shared dialog table into one constant template for the POSIX dialog layer, with this
// macro turning each table row into one initializer. The L"" in front of a literal joins with it
// into a wide string, so the table itself can keep the narrow literals.
#define TEMPLATE_CONTROL(id, kind, text, style, x, y, width, height) \
  {id, L"" kind, L"" text, static_cast<DWORD>((style) | WS_CHILD | WS_VISIBLE), x, y, width, height},

const posix::gui::DialogTemplate& ConfigureDialogTemplate() {
  // Built on the first call and then kept, so the address main takes stays valid until the process
  // ends.
  static const posix::gui::DialogTemplate dialog = {L"" CONFIGURE_DIALOG_CAPTION,
                                                    L"" CONFIGURE_DIALOG_FONT_NAME,
                                                    CONFIGURE_DIALOG_FONT_SIZE,
                                                    static_cast<DWORD>(CONFIGURE_DIALOG_STYLE),
                                                    CONFIGURE_DIALOG_X,
                                                    CONFIGURE_DIALOG_Y,
                                                    CONFIGURE_DIALOG_WIDTH,
                                                    CONFIGURE_DIALOG_HEIGHT,
                                                    {CONFIGURE_DIALOG_CONTROLS(TEMPLATE_CONTROL)}};
  return dialog;
}

#endif
