// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/map_recorder.h"

#include <algorithm>

#include "console/console_log.h"

namespace {

std::unique_ptr<MapRaster> CopyOf(const MapRaster& raster) { return std::make_unique<MapRaster>(raster); }

}  // namespace

// For "out/disk.png", the second volume gives "out/disk-D.png" when mounted at "D:" and
// "out/disk-2.png" when its mount point is not a bare drive. The number also replaces a letter
// whose name is already in used.
std::string MapPathFor(const std::string& path, int volumeIndex, const std::string& mountPoint,
                       const std::vector<std::string>& used) {
  if (volumeIndex == 0) return path;
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder name, as in "v1.2/map", and starts no
  // extension.
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExtension ? path.substr(0, dot) : path;
  const std::string extension = hasExtension ? path.substr(dot) : std::string();
  const bool bareDrive = mountPoint.size() == 2 && mountPoint[1] == ':';
  std::string name = stem + "-" + (bareDrive ? mountPoint.substr(0, 1) : std::to_string(volumeIndex + 1)) + extension;
  if (std::find(used.begin(), used.end(), name) != used.end()) {
    name = stem + "-" + std::to_string(volumeIndex + 1) + extension;
  }
  return name;
}

MapRecorder::MapRecorder(std::string path, const VolumeRecorder* records, MapWriter writer)
    : Path_(std::move(path)), Records_(records), Writer_(writer) {}

void MapRecorder::OnHeadline(const char* text) {
  // A headline with a text starts a volume; none starts a full redraw of the map.
  if (text != nullptr) {
    // Drops the old volume's state so that its map cannot pass for the next one's. Written_ and
    // Used_ are kept, since file names must differ across the whole run.
    Live_.reset();
    Maps_ = VolumeMaps();
    BeforeTaken_ = false;
  } else if (Live_) {
    Live_->Wipe();
  }
}

void MapRecorder::OnPaint(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color) {
  // The raster is made at the first paint, when the state can tell the size. A different cluster
  // count starts a new one, because the cell boundaries depend on it.
  if (!Live_ || Live_->Geometry().TotalClusters != state->TotalClusters) {
    if (state->TotalClusters == 0) return;
    Live_ = std::make_unique<MapRaster>(state->TotalClusters);
  }
  Live_->Paint(firstLcn, endLcn, color);
}

// Takes the before picture at the first status outside step 1 that finds a painted map, and the
// after picture at step 7, when the file is written.
void MapRecorder::OnStatus(DefragState* state) {
  if (state->CurrentStep == 1 || !Live_) return;
  if (!BeforeTaken_) {
    BeforeTaken_ = true;
    // A copy is needed, as later paints go on changing Live_.
    Maps_.Before.Raster = CopyOf(*Live_);
    Maps_.Before.Figures = FiguresOf(state);
    Maps_.Before.TotalClusters = state->TotalClusters;
  }
  if (state->CurrentStep != 7) return;
  Maps_.After.Raster = CopyOf(*Live_);
  Maps_.After.Figures = FiguresOf(state);
  Maps_.After.TotalClusters = state->TotalClusters;
  Maps_.BytesPerCluster = state->BytesPerCluster;
  if (Records_ != nullptr && !Records_->Records().empty()) {
    // The newest record is taken for this volume, so it must have been added before this call. The
    // mount point is filled in ahead of MapPathFor, which uses it.
    const VolumeRecord& record = Records_->Records().back();
    Maps_.MountPoint = record.MountPoint;
    Maps_.Label = record.Label;
    Maps_.FileSystem = record.FileSystem;
  }
  const std::string path = MapPathFor(Path_, Written_, Maps_.MountPoint, Used_);
  Used_.push_back(path);
  // Counted before the writer runs, so a picture that fails still uses up its name and number. The
  // failure itself is only reported.
  Written_ += 1;
  std::string error;
  if (!Writer_(path, Maps_, &error)) ErrorLine(error);
}
