// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/volume_record.h"

#include <algorithm>
#include <cstring>

#include "engine/extent_runs.h"
#include "engine/front_end.h"
#include "engine/text.h"

namespace {

const char HeadlineStart[] = "Starting defragmenter for '";

double SecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Clusters of [first, first + count) that the item's real extents cover.
uint64_t CoveredClusters(const ItemRecord* item, uint64_t first, uint64_t count) {
  uint64_t covered = 0;
  for (const RealRun& run : RealRuns(item)) {
    const uint64_t begin = std::max(run.Lcn, first);
    // A run of 50 clusters at 100 against the range [120, 160) gives begin 120 and end 150, so 30
    // are covered; a run outside the range gives end <= begin and adds nothing.
    const uint64_t end = std::min(run.Lcn + run.Length, first + count);
    if (end > begin) covered += end - begin;
  }
  return covered;
}

void Describe(const DefragState* state, VolumeRecord* record) {
  record->VolumeName = NarrowText(state->VolumeName);
  record->MountPoint = NarrowText(state->MountPoint);
  record->BytesPerCluster = state->BytesPerCluster;
  record->TotalClusters = state->TotalClusters;
  if (state->MountPoint == nullptr) return;
  std::wstring root = state->MountPoint;
  // GetVolumeInformationW wants a root path that ends in a backslash.
  root += L'\\';
  wchar_t label[MAX_PATH + 1] = {};
  wchar_t fileSystem[MAX_PATH + 1] = {};
  DWORD serial = 0, nameLength = 0, flags = 0;
  if (GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, &serial, &nameLength, &flags, fileSystem,
                            MAX_PATH + 1)) {
    record->Label = NarrowText(label);
    record->FileSystem = NarrowText(fileSystem);
  }
}

}  // namespace

// Copies the counters, so Before keeps its values while the engine goes on changing the state.
VolumeFigures FiguresOf(const DefragState* state) {
  VolumeFigures figures;
  figures.FreeClusters = state->FreeClusterCount;
  figures.Gaps = state->GapCount;
  figures.LargestGap = state->LargestGap;
  figures.FragmentedItems = state->FragmentedItems;
  figures.FragmentedClusters = state->FragmentedClusters;
  figures.Files = state->FilesAnalyzed;
  figures.Directories = state->DirectoriesAnalyzed;
  return figures;
}

// Opens a record on the first report after the last one was closed, so a report that comes before
// any headline still has a place to go. The reference holds only until another record is appended.
VolumeRecord& VolumeRecorder::Current() {
  if (!Open_) {
    Records_.emplace_back();
    Open_ = true;
    VolumeStart_ = StepStart_ = Clock::now();
  }
  return Records_.back();
}

void VolumeRecorder::Settle() {
  // A request whose target has not been painted free again stays pending. If OnMove replaces it
  // first, it counts as neither made nor failed, so those two can add up to less than
  // MovesRequested.
  if (Pending_.Item == nullptr || !Pending_.RequestDone) return;
  VolumeRecord& record = Current();
  // Without a paint since the request, the engine went straight on to the next piece of the same
  // move, which it does only after a request that worked.
  const bool made =
      !Pending_.PaintedAfter || CoveredClusters(Pending_.Item, Pending_.Target, Pending_.Clusters) == Pending_.Clusters;
  if (made) {
    record.MovesMade += 1;
    record.ClustersMoved += Pending_.Clusters;
  } else {
    record.MovesFailed += 1;
  }
  // Clearing the move keeps the next report from counting it a second time.
  Pending_ = PendingMove();
}

void VolumeRecorder::OnHeadline(const char* text) {
  // Settling comes before the record is closed, so that the last move is counted for the volume it
  // belongs to.
  Settle();
  if (text == nullptr || strncmp(text, HeadlineStart, sizeof HeadlineStart - 1) != 0) return;
  Open_ = false;
  std::string item = text + sizeof HeadlineStart - 1;
  if (!item.empty() && item.back() == '\'') item.pop_back();
  Current().Item = item;
}

void VolumeRecorder::OnStatus(DefragState* state) {
  Settle();
  VolumeRecord& record = Current();
  const Clock::time_point now = Clock::now();
  // A step's time is known only when the next status arrives: with step 1 at 0 s, step 2 at 4 s
  // and step 7 at 9 s, step 1 gets 4 s and step 2 gets 5 s. Step 7 ends the record and has no
  // entry.
  if (!record.Steps.empty()) record.Steps.back().Seconds = SecondsBetween(StepStart_, now);
  StepStart_ = now;
  if (state->CurrentStep == 1) Describe(state, &record);
  // Taken once, at the first status past step 1. When that is already step 7, Before and After are
  // equal.
  if (state->CurrentStep > 1 && !record.Reported) {
    record.Reported = true;
    record.Before = FiguresOf(state);
  }
  if (state->CurrentStep == 7) {
    record.After = FiguresOf(state);
    record.Stopped = RunState.load() == RunStateStopRequested;
    record.Seconds = SecondsBetween(VolumeStart_, now);
    Open_ = false;
    return;
  }
  record.Steps.push_back({state->CurrentStep, 0});
}

void VolumeRecorder::OnMove(ItemRecord* item, uint64_t clusters, uint64_t, uint64_t toLcn, uint64_t) {
  Settle();
  Current().MovesRequested += 1;
  Pending_.Item = item;
  Pending_.Target = toLcn;
  Pending_.Clusters = clusters;
}

void VolumeRecorder::OnMessage(int32_t level, ItemRecord* item, const char* text) {
  // A message of any level settles the pending move, though only level 0 is recorded.
  Settle();
  if (level != 0) return;
  std::string message = item && item->Path ? NarrowText(item->Path) + ": " : std::string();
  message += text ? text : "";
  while (!message.empty() && message.back() == '\n') message.pop_back();
  Current().FatalMessages.push_back(message);
}

void VolumeRecorder::OnAnalysis(DefragState*, ItemRecord*) { Settle(); }

// Does not settle, unlike the other handlers, because paints are the evidence Settle judges by.
// For 40 clusters to 1000, only a free paint of exactly 1000 to 1040 marks the request done;
// earlier paints are ignored, and the next one after it means the extents are to be checked.
void VolumeRecorder::OnPaint(DefragState*, uint64_t firstLcn, uint64_t endLcn, MapColor color) {
  if (Pending_.Item == nullptr) return;
  if (!Pending_.RequestDone) {
    Pending_.RequestDone =
        color == MapFree && firstLcn == Pending_.Target && endLcn == Pending_.Target + Pending_.Clusters;
  } else {
    Pending_.PaintedAfter = true;
  }
}
