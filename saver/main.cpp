// Program entry of VantreloSaver: the screen saver library's layer takes it from here.
#ifndef _WIN32

#include <unistd.h>

#include "platform/posix/gui/saver_library.h"
#include "saver/saver_library.h"

int main(int argc, char** argv) {
  const int status = posix::gui::RunScreenSaverLibrary(
      argc, argv, {ScreenSaverProc, ScreenSaverConfigureDialog, RegisterDialogClasses});
  // The worker may still be inside the engine; it ends with the process, as on Windows, without
  // the static objects it uses being torn down under it.
  _exit(status);
}

#endif
