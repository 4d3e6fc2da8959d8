// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/control_handler.h"

#include "engine/front_end.h"

#ifndef _WIN32
#include "platform/posix/console_events.h"
#endif

std::atomic<int32_t> ConsoleStop{0};

namespace {

void SystemSleep(DWORD milliseconds) { Sleep(milliseconds); }

std::atomic<void (*)(DWORD)> HandlerSleep{SystemSleep};

std::atomic<bool> EventArrived{false};
std::atomic<int32_t> HandlersRunning{0};

bool StandardInputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

}  // namespace

BOOL WINAPI ConsoleCtrlHandler(DWORD) {
  HandlersRunning.fetch_add(1);
  EventArrived.store(true);
  ConsoleStop.store(2);
  int32_t running = RunStateRunning;
  RunState.compare_exchange_strong(running, RunStateStopRequested);
  // Gives the engine time to finish its step, close its volume and show its end report.
  for (int look = 0; look < 100 && RunState.load() != RunStateIdle; ++look) HandlerSleep.load()(100);
  HandlersRunning.fetch_sub(1);
  return FALSE;
}

void AwaitEndByControlEvent() {
  if (!EventArrived.load()) return;
  // The handler waits at most 10 seconds; the default handling follows its answer at once.
  for (int look = 0; look < 120 && HandlersRunning.load() > 0; ++look) HandlerSleep.load()(100);
  for (int look = 0; look < 10; ++look) HandlerSleep.load()(100);
}

bool InstallControlHandler() {
#ifndef _WIN32
  posix::InstallStopSignals(ConsoleCtrlHandler);
#endif
  if (!StandardInputIsTerminal()) return false;
  return SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE) != FALSE;
}

void SetControlHandlerSleep(void (*sleep)(DWORD milliseconds)) { HandlerSleep.store(sleep ? sleep : SystemSleep); }
