// SPDX-License-Identifier: GPL-2.0-or-later
// What the long options add to a run: the status line, the time limit, the list of fragmented
// items, the report and the picture. Nothing of it changes the normal output or the log.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/fragment_list.h"
#include "console/long_options.h"
#include "console/map_recorder.h"
#include "console/progress_line.h"
#include "console/volume_record.h"

class RunExtras : public RunListener {
 public:
  RunExtras(const LongOptions& options, const std::vector<std::wstring>& arguments);
  ~RunExtras() override;
  RunExtras(const RunExtras&) = delete;
  RunExtras& operator=(const RunExtras&) = delete;

  // Before the banner: with --report=- the normal output goes to standard error.
  static void ChooseOutput(const LongOptions& options);

  // Installs the listeners and starts the status line and the time limit, when asked for.
  void Start();
  // Ends the threads and writes what is left to write.
  void Finish();

  void OnStatus(DefragState* state) override;

 private:
  void WriteReportFile();
  void WatchTimeLimit();

  LongOptions Options_;
  std::vector<std::wstring> Arguments_;
  VolumeRecorder Recorder_;
  FragmentLister Lister_;
  std::unique_ptr<ProgressLine> Progress_;
  std::unique_ptr<MapRecorder> Map_;
  std::mutex TimerLock_;
  std::condition_variable TimerWake_;
  bool Finished_ = false;
  std::thread Timer_;
  bool Started_ = false;
};

// Asks a running engine to stop as a termination signal does, without waiting for it.
void RequestRunStop();
