// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/saver_window.h"

#include <cwchar>
#include <thread>

#include "engine/front_end.h"
#include "engine/text.h"
#include "saver/map_render.h"
#include "saver/saver_library.h"
#include "saver/saver_log.h"
#include "saver/saver_state.h"
#include "saver/saver_worker.h"

namespace {

constexpr UINT_PTR RepaintTimer = 1;
constexpr UINT RepaintMs = 300;
constexpr DWORD PathUnits = 512;

void StartWorkerThread() { std::thread(SaverWorker, nullptr).detach(); }

void SystemSleep(DWORD milliseconds) { Sleep(milliseconds); }

const SaverWindowCalls RealCalls = {SystemSleep, StartWorkerThread};
const SaverWindowCalls* Calls = &RealCalls;

}  // namespace

// The program's path in its short form and that short form back in its long form; the raw path
// stands in for a form the system cannot give.
void FindModulePaths() {
  wchar_t raw[PathUnits] = {};
  wchar_t shortForm[PathUnits] = {};
  wchar_t longForm[PathUnits] = {};
  const DWORD length = GetModuleFileNameW(nullptr, raw, PathUnits);
  if (length == 0 || length >= PathUnits) raw[0] = 0;
  const DWORD shortLength = GetShortPathNameW(raw, shortForm, PathUnits);
  if (shortLength == 0 || shortLength >= PathUnits) wcscpy(shortForm, raw);
  const DWORD longLength = GetLongPathNameW(shortForm, longForm, PathUnits);
  if (longLength == 0 || longLength >= PathUnits) wcscpy(longForm, raw);
  Saver.ModuleShortPath = shortForm;
  Saver.ModuleLongPath = longForm;
}

// A program path too long for the narrow buffer gives no log: a cut name could be another file,
// and the log is deleted at every start.
void StartNewLog() {
  const std::string path = NarrowText(Saver.ModuleLongPath.c_str());
  Saver.LogFileName = path.size() <= LogNameLimit ? LogNameForProgram(path) : std::string();
  if (!Saver.LogFileName.empty()) DeleteFileA(Saver.LogFileName.c_str());
}

namespace {

void OnCreate(HWND window) {
  DebugLevel.store(1);
  {
    std::lock_guard<std::mutex> hold(Saver.MapMutex);
    Saver.StepStartMs = Saver.LastMapUpdateMs = Saver.WorkDone = 0;
    ClearStatusLines();
    ForgetMapPicture();
  }
  FindModulePaths();
  StartNewLog();
  SetFrontEndHooks(&SaverHooks());
  SaverShowHeadline("Starting, please wait...");
  PaintWindow(window);
  SaverClosing.store(0);
  Calls->StartWorker();
  SetTimer(window, RepaintTimer, RepaintMs, nullptr);
}

// Asks the engine to stop and gives it about ten seconds to do so. The mutex is not held here, so
// the engine can finish its drawing.
void OnDestroy() {
  SaverClosing.store(2);
  int32_t running = RunStateRunning;
  RunState.compare_exchange_strong(running, RunStateStopRequested);
  for (int sleeps = 0; sleeps < 100 && RunState.load() != RunStateIdle; ++sleeps) Calls->Sleep(100);
}

}  // namespace

void SetSaverWindowCalls(const SaverWindowCalls* calls) { Calls = calls != nullptr ? calls : &RealCalls; }

LRESULT WINAPI ScreenSaverProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      OnCreate(window);
      break;
    case WM_TIMER:
      PaintWindow(window);
      break;
    case WM_DESTROY:
      OnDestroy();
      break;
    default:
      break;
  }
  return DefScreenSaverProc(window, message, wParam, lParam);
}

BOOL WINAPI RegisterDialogClasses(HANDLE) { return TRUE; }
