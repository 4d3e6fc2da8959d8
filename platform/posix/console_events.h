// SPDX-License-Identifier: GPL-2.0-or-later
// Console events on POSIX: SIGINT and SIGHUP reach the handlers registered with
// SetConsoleCtrlHandler, each event on a thread of its own; SIGTERM is a service manager's stop.
#pragma once

#include "platform/win_api.h"

namespace posix {

// Ignores SIGPIPE and routes SIGTERM to stop (as CTRL_SHUTDOWN_EVENT) whether or not any console
// handler is registered. When stop answers "not handled" the process ends as SIGTERM's default
// action would. Null stop sends SIGTERM to the registered handlers again.
void InstallStopSignals(PHANDLER_ROUTINE stop);

}  // namespace posix
