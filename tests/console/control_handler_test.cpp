// SPDX-License-Identifier: GPL-2.0-or-later
// The control handler: the stop it asks for, its bounded wait, and which signals reach it.
#include "console/control_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/front_end.h"
#include "tests/support/engine_words.h"

namespace {

std::atomic<int> Sleeps{0};
std::atomic<int> FinishAfter{-1};  // the stand-in engine ends after this many waits; -1 never

void CountingSleep(DWORD milliseconds) {
  EXPECT_EQ(milliseconds, 100u);
  if (++Sleeps == FinishAfter.load()) RunState.store(RunStateIdle);
}

class ControlHandler : public testing::Test {
 protected:
  void SetUp() override {
    Sleeps = 0;
    SetControlHandlerSleep(CountingSleep);
    ConsoleStop.store(0);
  }
  void TearDown() override {
    SetControlHandlerSleep(nullptr);
    ConsoleStop.store(0);
  }
  testsupport::EngineWords words_;
};

TEST_F(ControlHandler, AsksARunningEngineToStopAndWaitsUntilItHasEnded) {
  RunState.store(RunStateRunning);
  FinishAfter = 3;
  SetControlHandlerSleep([](DWORD ms) {
    if (Sleeps == 0) {
      EXPECT_EQ(RunState.load(), RunStateStopRequested);
    }
    CountingSleep(ms);
  });
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_C_EVENT), FALSE);  // not handled: the default action follows
  EXPECT_EQ(Sleeps.load(), 3);
  EXPECT_EQ(ConsoleStop.load(), 2);
  EXPECT_EQ(RunState.load(), RunStateIdle);
}

TEST_F(ControlHandler, GivesUpAfterAHundredWaitsOfATenthOfASecond) {
  RunState.store(RunStateRunning);
  FinishAfter = -1;
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_CLOSE_EVENT), FALSE);
  EXPECT_EQ(Sleeps.load(), 100);
  EXPECT_EQ(RunState.load(), RunStateStopRequested);
  EXPECT_EQ(ConsoleStop.load(), 2);
}

TEST_F(ControlHandler, LeavesAnIdleOrStoppingEngineAlone) {
  RunState.store(RunStateIdle);
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_BREAK_EVENT), FALSE);
  EXPECT_EQ(Sleeps.load(), 0);
  EXPECT_EQ(RunState.load(), RunStateIdle);
  EXPECT_EQ(ConsoleStop.load(), 2);

  RunState.store(RunStateStopRequested);
  FinishAfter = 2;
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_LOGOFF_EVENT), FALSE);
  EXPECT_EQ(Sleeps.load(), 2);
}

TEST_F(ControlHandler, WorksFromAnotherThreadWhileTheEngineRuns) {
  SetControlHandlerSleep(nullptr);  // the real 100 ms waits
  RunState.store(RunStateRunning);
  std::thread handler([] { ConsoleCtrlHandler(CTRL_C_EVENT); });
  // The stand-in engine polls its word as the engine does, finishes its step, and ends.
  const auto start = std::chrono::steady_clock::now();
  while (RunState.load() == RunStateRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(RunState.load(), RunStateStopRequested);
  EXPECT_EQ(ConsoleStop.load(), 2);
  RunState.store(RunStateIdle);
  handler.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The signal tests run in a child process of their own: the handler's "not handled" ends it.

// Makes standard input a fresh pseudo-terminal, or /dev/null.
void StandardInput(bool terminal) {
  int input = -1;
  if (terminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(90);
    input = open(ptsname(master), O_RDWR | O_NOCTTY);
  } else {
    input = open("/dev/null", O_RDONLY);
  }
  if (input < 0 || dup2(input, 0) < 0) _exit(91);
}

// Installs the handler, runs a stand-in engine and sends the signal to the process; the engine
// ends once it sees the stop, and the handler's answer then ends the process.
void RunAndSignal(bool terminal, int signalNumber) {
  StandardInput(terminal);
  const bool registered = InstallControlHandler();
  fprintf(stderr, "registered=%d\n", registered ? 1 : 0);
  RunState.store(RunStateRunning);
  kill(getpid(), signalNumber);
  for (int look = 0; look < 500 && RunState.load() == RunStateRunning; ++look) usleep(10000);
  if (RunState.load() == RunStateStopRequested) fprintf(stderr, "stop asked, ConsoleStop=%d\n", ConsoleStop.load());
  RunState.store(RunStateIdle);
  sleep(10);
  _exit(0);
}

class ControlSignals : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ControlSignals, WithATerminalCtrlCAndHangUpReachTheHandler) {
  EXPECT_EXIT(RunAndSignal(true, SIGINT), testing::KilledBySignal(SIGINT),
              "^registered=1\nstop asked, ConsoleStop=2\n$");
  EXPECT_EXIT(RunAndSignal(true, SIGHUP), testing::KilledBySignal(SIGHUP),
              "^registered=1\nstop asked, ConsoleStop=2\n$");
  EXPECT_EXIT(RunAndSignal(true, SIGTERM), testing::KilledBySignal(SIGTERM),
              "^registered=1\nstop asked, ConsoleStop=2\n$");
}

TEST_F(ControlSignals, WithoutATerminalOnlyTheTerminationRequestIsAGracefulStop) {
  EXPECT_EXIT(RunAndSignal(false, SIGTERM), testing::KilledBySignal(SIGTERM),
              "^registered=0\nstop asked, ConsoleStop=2\n$");
  // Ctrl-C keeps its default action: the process ends before the stand-in engine sees a stop.
  EXPECT_EXIT(RunAndSignal(false, SIGINT), testing::KilledBySignal(SIGINT), "^registered=0\n$");
}

void WriteToAClosedPipe() {
  StandardInput(false);
  InstallControlHandler();
  int ends[2];
  if (pipe(ends) != 0) _exit(92);
  close(ends[0]);
  const ssize_t put = write(ends[1], "x", 1);
  fprintf(stderr, "write=%d errno=%s\n", static_cast<int>(put), put < 0 && errno == EPIPE ? "EPIPE" : "other");
  _exit(0);
}

TEST_F(ControlSignals, ABrokenPipeIsAnErrorNotTheEnd) {
  EXPECT_EXIT(WriteToAClosedPipe(), testing::ExitedWithCode(0), "^write=-1 errno=EPIPE\n$");
}

}  // namespace
