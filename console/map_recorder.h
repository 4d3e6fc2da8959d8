// SPDX-License-Identifier: GPL-2.0-or-later
// --map: follows the engine's paints of each volume and keeps two pictures of its map, after the
// analysis and at the end of the run, with the figures that go under them.
#pragma once

#include <memory>
#include <string>

#include "console/map_raster.h"
#include "console/run_listeners.h"
#include "console/volume_record.h"

struct MapSnapshot {
  std::unique_ptr<MapRaster> Raster;
  VolumeFigures Figures;
  uint64_t TotalClusters = 0;
};

struct VolumeMaps {
  std::string MountPoint;
  std::string Label;
  std::string FileSystem;
  uint64_t BytesPerCluster = 0;
  MapSnapshot Before;
  MapSnapshot After;
};

// Writes a volume's picture; false with *error set when it cannot.
using MapWriter = bool (*)(const std::string& path, const VolumeMaps& maps, std::string* error);

class MapRecorder : public RunListener {
 public:
  // path: the --map name; the first volume's picture goes there, each later one beside it
  // (MapPathFor). records gives the volume's name and file system.
  MapRecorder(std::string path, const VolumeRecorder* records, MapWriter writer);

  void OnHeadline(const char* text) override;
  void OnStatus(DefragState* state) override;
  void OnPaint(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color) override;

 private:
  std::string Path_;
  const VolumeRecorder* Records_;
  MapWriter Writer_;
  std::unique_ptr<MapRaster> Live_;
  VolumeMaps Maps_;
  bool BeforeTaken_ = false;
  int Written_ = 0;
  std::vector<std::string> Used_;
};

// Where the picture of a volume goes: the --map name for the first; for a later one the name with
// "-X" before its extension, X the drive letter of its mount point ("map-D.png"), or its number
// in the run when the letter was used already or it is mounted in a folder ("map-3.png").
std::string MapPathFor(const std::string& path, int volumeIndex, const std::string& mountPoint,
                       const std::vector<std::string>& used);
