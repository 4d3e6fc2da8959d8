// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/recording_hooks.h"

#include "engine/report.h"

namespace testsupport {
namespace {

// Captures the engine's front-end calls so that tests can inspect them afterwards. The hooks are
// plain functions without an object argument, so they reach the live recorder through this pointer
// and drop the call when it is null. Each hook appends a record to the list of its kind, then Note
// adds that kind and index to Calls. The separate lists are thereby tied into one sequence, which
// Transcript replays.
RecordingHooks* Current = nullptr;

// Copies the text so that a record does not depend on the item staying alive; a null item or path
// gives an empty string.
std::wstring PathOf(const ItemRecord* item) { return item && item->Path ? std::wstring(item->Path) : std::wstring(); }

// Call this after the record is appended, since callers pass size() - 1, and only once Current is
// known to be set.
void Note(HookKind kind, size_t index) { Current->Calls.push_back({kind, index}); }

void RecordLogLine(const char* text) {
  if (!Current) return;
  Current->LogLines.emplace_back(text ? text : "");
  Note(HookKind::LogLine, Current->LogLines.size() - 1);
}

void RecordHeadline(const char* text) {
  if (!Current) return;
  Current->Headlines.emplace_back(text ? text : "<none>");
  Note(HookKind::Headline, Current->Headlines.size() - 1);
}

void RecordStatus(DefragState* state) {
  if (!Current) return;
  // Runs before the copy, so the record shows the state as it stands after the callback.
  if (Current->OnStatus) Current->OnStatus(state);
  RecordedStatus status;
  status.Figures = *state;
  // The record can outlive the engine's state, so the copied pointers are cleared. The texts worth
  // keeping are taken from the live state below.
  status.Figures.ItemMask = nullptr;
  status.Figures.MountPoint = nullptr;
  status.Figures.ItemsByLcn = nullptr;
  status.Figures.BiggestFile = nullptr;
  status.Figures.BiggestDirectory = nullptr;
  status.Figures.VolumeDeviceHandle = nullptr;
  if (state->MountPoint) status.MountPoint = state->MountPoint;
  status.BiggestFile = PathOf(state->BiggestFile);
  status.BiggestDirectory = PathOf(state->BiggestDirectory);
  // The rows are made from the live state, because the copy no longer has its item pointers.
  if (state->CurrentStep == 7) status.EndReport = EndReportLines(state);
  Current->Statuses.push_back(std::move(status));
  Note(HookKind::Status, Current->Statuses.size() - 1);
}

void RecordMove(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn) {
  if (!Current) return;
  Current->Moves.push_back({PathOf(item), clusters, fromLcn, toLcn, vcn});
  Note(HookKind::Move, Current->Moves.size() - 1);
}

void RecordMessage(int32_t level, ItemRecord* item, const char* text) {
  if (!Current) return;
  // The callback gets the text as it came, possibly null; only the stored copy turns null into an
  // empty string.
  if (Current->OnMessage) Current->OnMessage(level, text);
  RecordedMessage message;
  message.Level = level;
  message.HasItem = item != nullptr;
  message.ItemPath = PathOf(item);
  message.Text = text ? text : "";
  Current->Messages.push_back(std::move(message));
  Note(HookKind::Message, Current->Messages.size() - 1);
}

void RecordAnalysis(DefragState* state, ItemRecord* item) {
  if (!Current) return;
  RecordedAnalysis analysis;
  analysis.HasItem = item != nullptr;
  analysis.ItemPath = PathOf(item);
  // The counters are copied at each call, so successive records show how the analysis progressed.
  analysis.FilesAnalyzed = state->FilesAnalyzed;
  analysis.DirectoriesAnalyzed = state->DirectoriesAnalyzed;
  analysis.ClustersAnalyzed = state->ClustersAnalyzed;
  Current->Analyses.push_back(std::move(analysis));
  Note(HookKind::Analysis, Current->Analyses.size() - 1);
}

void RecordPaint(DefragState*, uint64_t firstLcn, uint64_t endLcn, MapColor color) {
  if (!Current) return;
  Current->Paints.push_back({firstLcn, endLcn, color});
  Note(HookKind::Paint, Current->Paints.size() - 1);
}

// The entries are matched by position, so their order must follow the members of FrontEndHooks.
const FrontEndHooks Recorder = {RecordLogLine, RecordHeadline, RecordStatus, RecordMove,
                                RecordMessage, RecordAnalysis, RecordPaint};

// Removes the whole trailing run of line-break characters: "Done\r\n" becomes "Done". Breaks
// inside the text stay.
std::string WithoutLineBreak(const std::string& text) {
  std::string result = text;
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

}  // namespace

RecordingHooks::RecordingHooks() {
  Current = this;
  SetFrontEndHooks(&Recorder);
}

// Destroying a recorder silences the hooks whichever recorder is current, which is why two must
// not overlap.
RecordingHooks::~RecordingHooks() {
  SetFrontEndHooks(nullptr);
  Current = nullptr;
}

// Calls holds indexes into the other lists, so they must be emptied together. The OnStatus and
// OnMessage callbacks stay set.
void RecordingHooks::Clear() {
  LogLines.clear();
  Headlines.clear();
  Statuses.clear();
  Moves.clear();
  Messages.clear();
  Analyses.clear();
  Paints.clear();
  Calls.clear();
}

std::vector<int32_t> RecordingHooks::Steps() const {
  std::vector<int32_t> steps;
  for (const RecordedStatus& status : Statuses) steps.push_back(status.Figures.CurrentStep);
  return steps;
}

std::vector<std::string> RecordingHooks::MessageTexts(int32_t maxLevel) const {
  std::vector<std::string> texts;
  for (const RecordedMessage& message : Messages) {
    if (message.Level <= maxLevel) texts.push_back(WithoutLineBreak(message.Text));
  }
  return texts;
}

std::vector<std::string> RecordingHooks::Transcript(int32_t maxLevel) const {
  std::vector<std::string> lines;
  for (const RecordedCall& call : Calls) {
    if (call.Kind == HookKind::Headline) {
      lines.push_back("H: " + Headlines[call.Index]);
    } else if (call.Kind == HookKind::Message && Messages[call.Index].Level <= maxLevel) {
      const RecordedMessage& message = Messages[call.Index];
      lines.push_back("M" + std::to_string(message.Level) + ": " + WithoutLineBreak(message.Text));
    }
  }
  return lines;
}

bool RecordingHooks::HasMessage(const std::string& text, int32_t maxLevel) const {
  for (const RecordedMessage& message : Messages) {
    // The line break is stripped from the recorded message only, so a text passed with one at its
    // end finds no match.
    if (message.Level <= maxLevel && WithoutLineBreak(message.Text) == text) return true;
  }
  return false;
}

}  // namespace testsupport
