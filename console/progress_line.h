// SPDX-License-Identifier: GPL-2.0-or-later
// The status line on standard error: drive, step, the step's share done, clusters moved, time
// gone and left. Drawn by a thread of its own at most ten times a second, so that the engine's
// thread never waits for the terminal; taken away around every printed line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "console/run_listeners.h"
#include "console/volume_record.h"

class ProgressLine : public RunListener {
 public:
  // terminal: standard error is a terminal (the line is redrawn in place and cut to its width).
  // The records give the before -> after line that replaces the status line at each volume's end.
  ProgressLine(bool terminal, const VolumeRecorder* records);
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Start();
  void Stop();  // takes the line away and ends the thread

  void OnStatus(DefragState* state) override;
  void OnMove(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn) override;
  void OnAnalysis(DefragState* state, ItemRecord* item) override;
  void OnPaint(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color) override;

  // Around every printed line (the console's line guard).
  void BeforeLine();
  void AfterLine();

 private:
  void Run();
  std::string Compose();
  void Erase();  // with Lock_ held

  const bool Terminal_;
  const VolumeRecorder* Records_;
  std::mutex Lock_;  // the terminal's line and the fields below
  std::string Drive_;
  bool Shown_ = false;  // a volume is in progress
  bool Drawn_ = false;  // the line stands on the terminal
  std::string LastDrawn_;
  int64_t VolumeStartMs_ = 0;
  int64_t StepStartMs_ = 0;
  std::atomic<int32_t> Step_{0};
  std::atomic<uint64_t> Done_{0};
  std::atomic<uint64_t> Total_{0};
  std::atomic<uint64_t> Moved_{0};
  std::atomic<uint64_t> Files_{0};
  std::atomic<uint64_t> Directories_{0};
  std::mutex WakeLock_;
  std::condition_variable Wake_;
  bool Ending_ = false;
  std::thread Thread_;
};

// "C: fragmented items 12 -> 0, gaps 30 -> 1, largest gap 100 -> 5000 clusters, 3456 clusters
// moved, 12.3 s".
std::string BeforeAfterLine(const VolumeRecord& record);
