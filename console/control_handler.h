// SPDX-License-Identifier: GPL-2.0-or-later
// Ctrl-C, Ctrl-Break, closing the console (and on POSIX SIGTERM): ask a running engine to stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win_api.h"

// Non-zero once a stop was asked for (or the program has ended): no further item is started.
extern std::atomic<int32_t> ConsoleStop;

// Asks the engine to stop, waits for it at most 100 times 100 ms, and answers "not handled" so
// that the default handling then ends the process.
BOOL WINAPI ConsoleCtrlHandler(DWORD event);

// Registers the handler when standard input is a terminal; tells whether it did. On POSIX the
// handler also receives SIGTERM in either case.
bool InstallControlHandler();

// Called by the main routine before it ends. After a control event the handler's "not handled"
// ends the process as the event (on POSIX the signal) would, once the engine has stopped: the main
// routine must not end first with status 0. Waits for the handler to return, and a moment more for
// the default handling; returns at once when no event came.
void AwaitEndByControlEvent();

// The handler's wait between two looks at RunState; null restores Sleep.
void SetControlHandlerSleep(void (*sleep)(DWORD milliseconds));
