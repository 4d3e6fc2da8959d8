// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/run_listeners.h"

#include <vector>

#include "console/console_hooks.h"
#include "console/console_log.h"
#include "console/volume_sources.h"

namespace {

// Passes the engine's reports to the console's own hook and then to the registered listeners; log
// lines go to the console alone. The hooks below share this list without a lock, so it must not
// change while a report is being delivered: adding or clearing from inside a callback would
// invalidate the running loop.
std::vector<RunListener*> Listeners;

void Headline(const char* text) {
  ConsoleShowHeadline(text);
  for (RunListener* listener : Listeners) listener->OnHeadline(text);
}

void Status(DefragState* state) {
  ConsoleReportStatus(state);
  // A null state reaches the console only, so OnStatus may use its state unchecked.
  if (state == nullptr) return;
  for (RunListener* listener : Listeners) listener->OnStatus(state);
  // Comes after the listeners: VolumeRecorder sets Stopped from RunState at step 7, and resuming
  // first could turn a stop back into running before it looks.
  if (state->CurrentStep == 7) ResumeRunAfterVolumeStop();
}

void Move(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn) {
  ConsoleReportMove(item, clusters, fromLcn, toLcn, vcn);
  for (RunListener* listener : Listeners) listener->OnMove(item, clusters, fromLcn, toLcn, vcn);
}

void Message(int32_t level, ItemRecord* item, const char* text) {
  ConsoleReportMessage(level, item, text);
  for (RunListener* listener : Listeners) listener->OnMessage(level, item, text);
}

void Analysis(DefragState* state, ItemRecord* item) {
  ConsoleReportAnalysis(state, item);
  if (state == nullptr) return;
  for (RunListener* listener : Listeners) listener->OnAnalysis(state, item);
}

void Paint(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color) {
  ConsolePaintClusters(state, firstLcn, endLcn, color);
  if (state == nullptr) return;
  for (RunListener* listener : Listeners) listener->OnPaint(state, firstLcn, endLcn, color);
}

const FrontEndHooks Table = {ConsoleLogLine, Headline, Status, Move, Message, Analysis, Paint};

}  // namespace

void AddRunListener(RunListener* listener) { Listeners.push_back(listener); }

void ClearRunListeners() { Listeners.clear(); }

const FrontEndHooks& ListenedConsoleHooks() { return Table; }
