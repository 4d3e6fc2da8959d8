// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/run_extras.h"

#include <chrono>
#include <cstdio>

#include "console/console_hooks.h"
#include "console/console_log.h"
#include "console/control_handler.h"
#include "engine/front_end.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>

#include "console/posix/json_report.h"
#include "console/posix/map_picture.h"
#endif

namespace {

// Sets up what the long options ask for around the engine's run and takes it down again. Start
// registers the recorder first, then the listeners that read its records, and starts the status
// line and the time limit's thread; Finish ends both threads, writes the report and puts the plain
// hooks back. If no option needs this, both leave the hooks alone. GuardedLine is shared by the
// file because the guard's functions take no argument that could carry the object.
ProgressLine* GuardedLine = nullptr;

void BeforeLine() {
  if (GuardedLine) GuardedLine->BeforeLine();
}
void AfterLine() {
  if (GuardedLine) GuardedLine->AfterLine();
}
const LineGuard ProgressGuard = {BeforeLine, AfterLine};

bool ErrorIsTerminal() {
#ifdef _WIN32
  return false;  // the Windows console shows no escape sequences unless asked to
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace

void RequestRunStop() {
  ConsoleStop.store(2);
  // The exchange succeeds only from the running state, so another state is left as it is. It needs
  // a variable because a failed exchange writes the found value back.
  int32_t running = RunStateRunning;
  RunState.compare_exchange_strong(running, RunStateStopRequested);
}

RunExtras::RunExtras(const LongOptions& options, const std::vector<std::wstring>& arguments)
    : Options_(options), Arguments_(arguments) {}

// Joins the timer thread if Finish was not called before; destroying a joinable std::thread would
// terminate the program.
RunExtras::~RunExtras() { Finish(); }

void RunExtras::ChooseOutput(const LongOptions& options) {
  // A report path of "-" reserves standard output for the JSON, so the console's own lines move to
  // standard error and do not mix with it.
  if (options.ReportPath == "-") SetConsoleOutput(stderr);
}

void RunExtras::Start() {
#ifdef _WIN32
  if (!Options_.ReportPath.empty()) ErrorLine("VantreloCmd: --report is not available in the Windows build");
  if (!Options_.MapPath.empty()) ErrorLine("VantreloCmd: --map is not available in the Windows build");
  Options_.ReportPath.clear();
  Options_.MapPath.clear();
#endif
  const bool terminal = ErrorIsTerminal();
  const bool progress =
      Options_.Progress == ProgressMode::Always || (Options_.Progress == ProgressMode::Auto && terminal);
  const bool any = progress || Options_.ListFragmented || !Options_.ReportPath.empty() || !Options_.MapPath.empty() ||
                   Options_.TimeLimitSeconds > 0;
  if (!any) return;
  Started_ = true;
  SetFrontEndHooks(&ListenedConsoleHooks());
  AddRunListener(&Recorder_);
  if (Options_.ListFragmented) AddRunListener(&Lister_);
#ifndef _WIN32
  if (!Options_.MapPath.empty()) {
    Map_ = std::make_unique<MapRecorder>(Options_.MapPath, &Recorder_, WriteMapPicture);
    AddRunListener(Map_.get());
  }
#endif
  // Registered after the recorder, whose records OnStatus writes out.
  AddRunListener(this);
  if (progress) {
    Progress_ = std::make_unique<ProgressLine>(terminal, &Recorder_);
    AddRunListener(Progress_.get());
    // Set before the guard is installed, so the guard finds its line from the first call.
    GuardedLine = Progress_.get();
    SetLineGuard(&ProgressGuard);
    Progress_->Start();
  }
  if (Options_.TimeLimitSeconds > 0) Timer_ = std::thread([this] { WatchTimeLimit(); });
}

void RunExtras::WatchTimeLimit() {
  std::unique_lock<std::mutex> lock(TimerLock_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Options_.TimeLimitSeconds);
  // Returns false only if the deadline passes with Finished_ still unset. A spurious wake-up, or a
  // Finish that came before the wait, does not stop the run.
  if (!TimerWake_.wait_until(lock, deadline, [this] { return Finished_; })) RequestRunStop();
}

void RunExtras::OnStatus(DefragState* state) {
  // Rewritten after every volume, so that a run ended by a signal still leaves its report.
  if (state->CurrentStep == 7 && Options_.ReportPath != "-") WriteReportFile();
}

void RunExtras::WriteReportFile() {
#ifndef _WIN32
  if (Options_.ReportPath.empty()) return;
  const std::string text = JsonReportText(Arguments_, Recorder_.Records());
  if (Options_.ReportPath == "-") {
    fputs(text.c_str(), stdout);
    fflush(stdout);
    return;
  }
  std::string error;
  if (!WriteJsonReport(Options_.ReportPath, text, &error)) ErrorLine(error);
#endif
}

void RunExtras::Finish() {
  // Makes a second call harmless, such as the destructor's after an explicit Finish.
  if (!Started_) return;
  Started_ = false;
  {
    std::lock_guard<std::mutex> lock(TimerLock_);
    Finished_ = true;
  }
  TimerWake_.notify_all();
  if (Timer_.joinable()) Timer_.join();
  // Takes the status line away before the report is written, so the two do not run together on one
  // terminal.
  if (Progress_) Progress_->Stop();
  SetLineGuard(nullptr);
  GuardedLine = nullptr;
  WriteReportFile();
  ClearRunListeners();
  SetFrontEndHooks(&ConsoleHooks());
}
