// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/console_hooks.h"

#include <string>

#include "console/console_log.h"
#include "console/volume_sources.h"
#include "engine/clock.h"
#include "engine/messages.h"
#include "engine/report.h"

namespace {

// Turns the engine's front-end callbacks into lines of text, which leave through ConsoleLogLine
// and so reach the output and, when one is named, the log file. DebugLevel is read at each call,
// so a change to it takes effect with the next message. The only state kept here is this stamp,
// which holds the running counters to one line per second.
int64_t AnalysisStamp = 0;  // second the counters were last shown; 0 before the first item

void ShowCounters(const DefragState* state) {
  const std::string line = FormatMessage512(
      "Files %lld, Directories %lld, Clusters %lld", static_cast<long long>(state->FilesAnalyzed),
      static_cast<long long>(state->DirectoriesAnalyzed), static_cast<long long>(state->ClustersAnalyzed));
  ConsoleLogLine(line.c_str());
}

// The table points here and not at ConsoleReportStatus, so the resume call happens once the
// closing report of step 7 is printed.
void ReportStatusAndResume(DefragState* state) {
  ConsoleReportStatus(state);
  if (state != nullptr && state->CurrentStep == 7) ResumeRunAfterVolumeStop();
}

// Filled by position: the order must match the members of FrontEndHooks.
const FrontEndHooks Table = {ConsoleLogLine,       ConsoleShowHeadline,   ReportStatusAndResume, ConsoleReportMove,
                             ConsoleReportMessage, ConsoleReportAnalysis, ConsolePaintClusters};

}  // namespace

const FrontEndHooks& ConsoleHooks() { return Table; }

void ConsoleShowHeadline(const char* text) {
  if (text != nullptr) ConsoleLogLine(text);
}

void ConsoleReportStatus(DefragState* state) {
  if (state == nullptr) return;
  const char* step = StepLine(state->CurrentStep);
  if (step != nullptr) ConsoleLogLine(step);
  // Step 7 is the end of a run and adds the report; a step without a line of its own prints
  // nothing.
  if (state->CurrentStep != 7) return;
  for (const std::string& line : EndReportLines(state)) ConsoleLogLine(line.c_str());
}

// The VCN is named only when it is not 0: 8 clusters from 5000 to 100 at VCN 16 give "Moving 8
// clusters from 5000 to 100, VCN=16."
void ConsoleReportMove(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn) {
  if (DebugLevel.load() < 3) return;
  const long long n = static_cast<long long>(clusters);
  const long long from = static_cast<long long>(fromLcn);
  const long long to = static_cast<long long>(toLcn);
  const long long at = static_cast<long long>(vcn);
  std::string move;
  if (vcn == 0 && clusters == 1) {
    move = FormatMessage512("Moving 1 cluster from %lld to %lld.", from, to);
  } else if (vcn == 0) {
    move = FormatMessage512("Moving %lld clusters from %lld to %lld.", n, from, to);
  } else if (clusters == 1) {
    move = FormatMessage512("Moving 1 cluster from %lld to %lld, VCN=%lld.", from, to, at);
  } else {
    move = FormatMessage512("Moving %lld clusters from %lld to %lld, VCN=%lld.", n, from, to, at);
  }
  ConsoleLogLine(ItemMessageText(item, move.c_str()).c_str());
}

void ConsoleReportMessage(int32_t level, ItemRecord* item, const char* text) {
  // A level 2 message is dropped at DebugLevel 1 and printed at 2.
  if (DebugLevel.load() < level) return;
  ConsoleLogLine(ItemMessageText(item, text).c_str());
}

void ConsoleReportAnalysis(DefragState* state, ItemRecord* item) {
  if (DebugLevel.load() < 3 || state == nullptr) return;
  // Whole seconds of the wall clock, through the clock tests can replace.
  const int64_t now = EngineNowMs() / 1000;
  // A null item prints the counters at once, whatever the second.
  if (item == nullptr) {
    AnalysisStamp = now;
    ShowCounters(state);
    return;
  }
  // The first item only starts the clock: with a stamp of 100, further items in second 100 stay
  // silent and the first one in 101 prints.
  if (AnalysisStamp == 0) {
    AnalysisStamp = now;
    return;
  }
  if (now > AnalysisStamp) {
    AnalysisStamp = now;
    ShowCounters(state);
  }
}

void ConsolePaintClusters(DefragState*, uint64_t, uint64_t, MapColor) {}

void ResetAnalysisStamp() { AnalysisStamp = 0; }
