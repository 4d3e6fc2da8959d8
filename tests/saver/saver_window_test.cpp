// SPDX-License-Identifier: GPL-2.0-or-later
// The window's start, its repaint timer and its bounded wait for the engine, on an injectable
// sleep; and the log name rule.
#include "saver/saver_window.h"

#include <gtest/gtest.h>

#include "saver/map_render.h"
#include "saver/saver_library.h"
#include "saver/saver_log.h"
#include "tests/saver/saver_fixture.h"

namespace {

// Sends WM_CREATE, WM_TIMER and WM_DESTROY straight to the saver's window procedure and checks
// what each leaves in the shared state. SaverWindowCalls puts counters in place of the sleep and
// the worker start, and the counting sleep also plays the engine by going idle at a chosen count.
// The fixture installs these fakes and resets the counters before each test. The log name test
// stands apart and needs none of this.
int Sleeps = 0;
int StopAfterSleeps = -1;  // the engine reaches Idle after this many sleeps; -1 never
int WorkersStarted = 0;

void CountingSleep(DWORD milliseconds) {
  EXPECT_EQ(milliseconds, 100u);
  // The count is raised before it is compared, so with StopAfterSleeps at 3 the engine is idle by
  // the end of the third sleep. The count starts at 0 and only rises, so it never meets -1.
  if (++Sleeps == StopAfterSleeps) RunState.store(RunStateIdle);
}
void CountWorker() { ++WorkersStarted; }

const SaverWindowCalls Fakes = {CountingSleep, CountWorker};

class SaverWindowTest : public saver_test::SaverTest {
 protected:
  void SetUp() override {
    SaverTest::SetUp();
    SetSaverWindowCalls(&Fakes);
    Sleeps = 0;
    WorkersStarted = 0;
    StopAfterSleeps = -1;
  }
  void TearDown() override {
    SetSaverWindowCalls(nullptr);
    SetFrontEndHooks(nullptr);
    SaverClosing.store(0);
    SaverTest::TearDown();
  }
};

TEST_F(SaverWindowTest, CreateSetsUpTheStateStartsOneWorkerAndTheTimer) {
  HWND window = Window(640, 480);
  // Both this level and the closing value below differ from what is expected later, so the checks
  // prove that WM_CREATE sets them.
  DebugLevel.store(5);
  SaverClosing.store(2);
  RunState.store(RunStateIdle);
  ScreenSaverProc(window, WM_CREATE, 0, 0);
  EXPECT_EQ(DebugLevel.load(), 1);
  EXPECT_EQ(SaverClosing.load(), 0);
  EXPECT_EQ(WorkersStarted, 1);
  EXPECT_EQ(Saver.StatusLines[0], "Starting, please wait...");
  EXPECT_EQ(Saver.MapBitmap.Width, 640) << "the first paint made the picture";
  EXPECT_FALSE(Saver.ModuleLongPath.empty());
  EXPECT_EQ(Saver.LogFileName, "") << "a program path with neither .exe nor .scr writes no log";
  const auto& timers = posix::gui::WindowOf(window)->Timers;
  // Has to stop the test on failure, because at(1) below throws when there is no such timer.
  ASSERT_EQ(timers.count(1), 1u);
  EXPECT_EQ(timers.at(1), 300u);
}

TEST_F(SaverWindowTest, DestroyWaitsForTheEngineAtMostAHundredSleeps) {
  HWND window = Window(64, 64);
  const struct {
    int32_t RunStateBefore;
    int StopsAfter;
    int ExpectedSleeps;
    int32_t StateAfterAsking;  // what the stop request left before the engine answered
  } cases[] = {
      {RunStateIdle, -1, 0, RunStateIdle},  // the engine never started: no sleep at all
      {RunStateRunning, 3, 3, RunStateStopRequested},
      {RunStateRunning, 1, 1, RunStateStopRequested},
      {RunStateRunning, -1, 100, RunStateStopRequested},  // it never stops: about 10 seconds
      {RunStateStopRequested, -1, 100, RunStateStopRequested},
  };
  for (const auto& test : cases) {
    RunState.store(test.RunStateBefore);
    Sleeps = 0;
    StopAfterSleeps = test.StopsAfter;
    SaverClosing.store(0);
    ScreenSaverProc(window, WM_DESTROY, 0, 0);
    EXPECT_EQ(Sleeps, test.ExpectedSleeps);
    EXPECT_EQ(SaverClosing.load(), 2);
    // In the other cases CountingSleep has already overwritten the stop request with RunStateIdle,
    // so the request can be seen only where the engine never answers.
    if (test.StopsAfter < 0) {
      EXPECT_EQ(RunState.load(), test.StateAfterAsking);
    }
  }
}

TEST_F(SaverWindowTest, TimerRepaintsTheWindow) {
  HWND window = Window(100, 60);
  ScreenSaverProc(window, WM_TIMER, 1, 0);
  EXPECT_EQ(Saver.MapBitmap.Width, 100);
  EXPECT_EQ(posix::gui::WindowOf(window)->Surface.At(0, 0), 0xFFFFFFu) << "the header band while an engine runs";
}

// The name is cut at an ".exe" anywhere in the path, whatever its case, and at an ".scr" only when
// there is no ".exe"; ".log" then follows. "C:\a.exe.dir\Saver.scr" is therefore cut inside the
// folder name and gives "C:\a.log". With neither ending the name is empty.
TEST(LogNameTest, FirstExeWinsOverScrAndTheRestOfThePathIsDropped) {
  const struct {
    const char* Program;
    const char* Log;
  } cases[] = {
      {"C:\\Tools\\Saver.scr", "C:\\Tools\\Saver.log"},
      {"C:\\a.exe.dir\\Saver.scr", "C:\\a.log"},
      {"C:\\Tools\\SAVER.EXE", "C:\\Tools\\SAVER.log"},
      {"C:\\Tools\\Saver", ""},
      {"/usr/bin/VantreloSaver", ""},
      {"/opt/x.Scr/VantreloSaver", "/opt/x.log"},
  };
  for (const auto& test : cases) EXPECT_EQ(LogNameForProgram(test.Program), test.Log) << test.Program;
}

}  // namespace
