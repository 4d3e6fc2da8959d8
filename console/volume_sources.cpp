// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/volume_sources.h"

#include "console/console_log.h"
#include "console/control_handler.h"

#ifndef _WIN32

#include <atomic>
#include <cstdlib>

#include "engine/front_end.h"
#include "platform/posix/drives.h"
#include "platform/posix/image_items.h"
#include "platform/posix/image_source.h"
#include "platform/posix/volume_stop.h"

namespace {

std::atomic<bool> StoppedByVolume{false};

// A volume that cannot be written ends the moves of the item like a stop request: its steps end and
// the end report follows, and the next item starts as usual.
void StopMovesOnVolume(const std::string& line) {
  if (!line.empty()) ConsoleLogLine(line.c_str());
  int32_t running = RunStateRunning;
  if (RunState.compare_exchange_strong(running, RunStateStopRequested)) StoppedByVolume.store(true);
}

}  // namespace

void ResumeRunAfterVolumeStop() {
  if (!StoppedByVolume.exchange(false)) return;
  int32_t stopping = RunStateStopRequested;
  RunState.compare_exchange_strong(stopping, RunStateRunning);
  // A stop the user asked for meanwhile is kept.
  if (ConsoleStop.load() != 0) {
    int32_t running = RunStateRunning;
    RunState.compare_exchange_strong(running, RunStateStopRequested);
  }
}

bool PrepareHost() {
  posix::SetVolumeStopNotice(StopMovesOnVolume);
  std::string error;
  std::vector<std::string> problems;
  const bool built = posix::BuildHostFromEnvironment(&error, &problems);
  if (!built) {
    ConsoleLogLine(error.c_str());
    return false;
  }
  for (const std::string& problem : problems) ConsoleLogLine(problem.c_str());
  return true;
}

bool StartDryRun() {
  posix::SetDryRun(true);
  ConsoleLogLine(
      "Dry run: the volumes are only read; every change goes to a temporary copy-on-write overlay that is dropped "
      "at the end.");
  return true;
}

void ShowVolumeHintIfNoVolumes(bool anyItem) {
  if (anyItem || getenv("VANTRELO_DRIVES") != nullptr) return;
  ConsoleLogLine(
      "No volume named: give a FAT image or block device as an item (VantreloCmd disk.img) or define drives "
      "with VANTRELO_DRIVES (see README.md).");
}

std::vector<std::wstring> ResolveItem(const std::wstring& item) {
  std::vector<std::wstring> handOn;
  std::vector<std::string> announcements;
  std::string message;
  switch (posix::ResolveHostItem(item, &handOn, &announcements, &message)) {
    case posix::HostItemResult::NotAnImage: {
      // Said on standard error: the engine's own answer on the normal output stays as it was.
      const std::string why = posix::UnknownItemReason(item);
      if (!why.empty()) ErrorLine(why);
      return {item};
    }
    case posix::HostItemResult::Mounted:
      for (const std::string& line : announcements) ConsoleLogLine(line.c_str());
      return handOn;
    case posix::HostItemResult::Failed:
      ConsoleLogLine(message.c_str());
      return {};
  }
  return {};
}

#else

void ResumeRunAfterVolumeStop() {}

bool PrepareHost() { return true; }

bool StartDryRun() {
  ErrorLine("VantreloCmd: --dry-run is not available in the Windows build; nothing is done.");
  return false;
}

void ShowVolumeHintIfNoVolumes(bool) {}

std::vector<std::wstring> ResolveItem(const std::wstring& item) { return {item}; }

#endif
