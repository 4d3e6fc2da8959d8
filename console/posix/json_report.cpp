// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/posix/json_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "console/long_options.h"
#include "engine/text.h"

namespace {

using json = nlohmann::ordered_json;

// Builds the JSON report from the recorded volumes and puts it on disk. JsonReportText turns each
// record into an object through Volume, which uses Figures for the two sets of figures and
// StepName for readable step names, and returns the document as text. WriteJsonReport takes
// finished text, so a caller can also send the same text elsewhere. Keys appear in the order
// written here because json is the ordered variant.
const char* StepName(int32_t step) {
  static const char* const Names[] = {"analyze", "free_space", "mft_zone", "directories", "defragment", "optimize"};
  return step >= 1 && step <= 6 ? Names[step - 1] : "unknown";
}

json Figures(const VolumeFigures& figures) {
  return {{"free_clusters", figures.FreeClusters},
          {"gaps", figures.Gaps},
          {"largest_gap", figures.LargestGap},
          {"fragmented_items", figures.FragmentedItems},
          {"fragmented_clusters", figures.FragmentedClusters},
          {"files", figures.Files},
          {"directories", figures.Directories}};
}

// The keys "before" and "after" are present in either case; they hold null, not zeros, when the
// record was not reported.
json Volume(const VolumeRecord& record) {
  // Starting from an array makes a volume without steps show [] where a default json value would
  // show null.
  json steps = json::array();
  for (const StepTime& step : record.Steps) {
    steps.push_back({{"step", step.Step}, {"name", StepName(step.Step)}, {"seconds", step.Seconds}});
  }
  return {{"item", record.Item},
          {"volume_name", record.VolumeName},
          {"label", record.Label},
          {"mount_point", record.MountPoint},
          {"file_system", record.FileSystem},
          {"bytes_per_cluster", record.BytesPerCluster},
          {"total_clusters", record.TotalClusters},
          {"before", record.Reported ? Figures(record.Before) : json(nullptr)},
          {"after", record.Reported ? Figures(record.After) : json(nullptr)},
          {"moves_requested", record.MovesRequested},
          {"moves_made", record.MovesMade},
          {"moves_failed", record.MovesFailed},
          {"clusters_moved", record.ClustersMoved},
          {"steps", steps},
          {"seconds", record.Seconds},
          {"fatal_messages", record.FatalMessages},
          {"stopped", record.Stopped}};
}

}  // namespace

std::string JsonReportText(const std::vector<std::wstring>& commandLine, const std::vector<VolumeRecord>& volumes) {
  json arguments = json::array();
  for (const std::wstring& argument : commandLine) arguments.push_back(NarrowText(argument.c_str()));
  json list = json::array();
  // One stopped volume is enough to mark the run as stopped.
  bool stopped = false;
  for (const VolumeRecord& record : volumes) {
    list.push_back(Volume(record));
    stopped = stopped || record.Stopped;
  }
  const json report = {
      {"program", "VantreloCmd"},  {"version", ProgramVersion()}, {"git_description", GitDescription()},
      {"command_line", arguments}, {"stopped", stopped},          {"volumes", list}};
  // Names and paths from a disk need not be UTF-8: such bytes become U+FFFD instead of an exception.
  return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool WriteJsonReport(const std::string& path, const std::string& text, std::string* error) {
  // The temporary file lies in the target's own directory, which keeps the rename within one file
  // system.
  const std::string temporary = path + ".part";
  FILE* file = fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    *error = "VantreloCmd: cannot write the report '" + path + "': " + strerror(errno);
    return false;
  }
  const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered data may reach the disk only at fclose, so a full disk can show up here after a
  // successful fwrite. The file is closed after a short write too.
  const bool closed = fclose(file) == 0;
  // The rename is tried only after a complete write and close; until it succeeds the previous
  // report stays in place.
  if (!written || !closed || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "VantreloCmd: cannot write the report '" + path + "': " + strerror(errno);
    // Comes after the message is built, because remove can change errno.
    remove(temporary.c_str());
    return false;
  }
  return true;
}
