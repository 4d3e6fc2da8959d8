// SPDX-License-Identifier: GPL-2.0-or-later
// The calling thread's last Windows error code.
#include "platform/win_api.h"

namespace {
thread_local DWORD LastError = 0;
}

DWORD GetLastError() { return LastError; }

void SetLastError(DWORD code) { LastError = code; }
