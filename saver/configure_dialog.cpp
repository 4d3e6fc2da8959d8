// The configure dialog's procedure. The dialog itself comes with its resource; until then the
// procedure handles nothing.
#include "saver/saver_library.h"

BOOL WINAPI ScreenSaverConfigureDialog(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
