// SPDX-License-Identifier: GPL-2.0-or-later
// What a run did to each volume, gathered from the engine's reports: the figures after the
// analysis and at the end, the moves, the time of each step, the fatal messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "console/run_listeners.h"

// The end report's figures at one moment.
struct VolumeFigures {
  uint64_t FreeClusters = 0;
  uint64_t Gaps = 0;
  uint64_t LargestGap = 0;
  uint64_t FragmentedItems = 0;
  uint64_t FragmentedClusters = 0;
  uint64_t Files = 0;
  uint64_t Directories = 0;
};

VolumeFigures FiguresOf(const DefragState* state);

struct StepTime {
  int32_t Step = 0;
  double Seconds = 0;
};

struct VolumeRecord {
  std::string Item;        // what the headline named: "Starting defragmenter for 'ITEM'"
  std::string VolumeName;  // \\?\Volume{...}\ as the engine found it
  std::string Label;
  std::string MountPoint;
  std::string FileSystem;
  uint64_t BytesPerCluster = 0;
  uint64_t TotalClusters = 0;
  // Before: at the start of the first step after the analysis (for an analysis only, the end).
  bool Reported = false;  // false when the volume never reached its first step
  VolumeFigures Before;
  VolumeFigures After;
  uint64_t MovesRequested = 0;
  uint64_t MovesMade = 0;
  uint64_t MovesFailed = 0;
  uint64_t ClustersMoved = 0;
  std::vector<StepTime> Steps;
  std::vector<std::string> FatalMessages;  // level 0
  bool Stopped = false;
  double Seconds = 0;
};

// Collects one record per volume. A move counts as made when, once the engine has read the
// item's extents again, the item lies on the clusters the request named.
class VolumeRecorder : public RunListener {
 public:
  void OnHeadline(const char* text) override;
  void OnStatus(DefragState* state) override;
  void OnMove(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn) override;
  void OnMessage(int32_t level, ItemRecord* item, const char* text) override;
  void OnAnalysis(DefragState* state, ItemRecord* item) override;
  void OnPaint(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color) override;

  const std::vector<VolumeRecord>& Records() const { return Records_; }

 private:
  struct PendingMove {
    ItemRecord* Item = nullptr;
    uint64_t Target = 0;
    uint64_t Clusters = 0;
    bool RequestDone = false;   // the engine painted the target free again after the request
    bool PaintedAfter = false;  // and has painted since: the extents were read again
  };
  void Settle();
  VolumeRecord& Current();

  using Clock = std::chrono::steady_clock;
  std::vector<VolumeRecord> Records_;
  bool Open_ = false;  // the last record still takes reports
  PendingMove Pending_;
  Clock::time_point VolumeStart_;
  Clock::time_point StepStart_;
};
