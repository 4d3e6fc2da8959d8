// SPDX-License-Identifier: GPL-2.0-or-later
// Program entry of VantreloSaver: the screen saver library's layer takes it from here.
#ifndef _WIN32

#include <unistd.h>

#include <chrono>

#include "platform/posix/gui/saver_library.h"
#include "saver/configure_template.h"
#include "saver/saver_host.h"
#include "saver/saver_library.h"

int main(int argc, char** argv) {
  const int status = posix::gui::RunScreenSaverLibrary(
      argc, argv, {ScreenSaverProc, ScreenSaverConfigureDialog, RegisterDialogClasses, &ConfigureDialogTemplate()});
  // The worker may still be inside the engine; it ends with the process, as on Windows, without
  // the static objects it uses being torn down under it. An engine that has stopped has had its
  // volumes closed by the worker, or has them closed here.
  if (SaverHostLock().try_lock_for(std::chrono::seconds(2))) ReleaseSaverHost();
  _exit(status);
}

#endif
