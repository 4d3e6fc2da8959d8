// SPDX-License-Identifier: GPL-2.0-or-later
// The picture --map writes for a volume: its name, then its map after the analysis and at the end
// of the run, one above the other, each with its figures under it, and a legend of the colours.
#pragma once

#include <string>

#include "console/map_recorder.h"
#include "platform/posix/gui/pixel_buffer.h"

// The colours of the map codes, those of the screen saver's map; index MapColor.
extern const pixels::Rgb MapPictureColors[7];
// A cell that stands for no cluster.
inline constexpr pixels::Rgb NoClusterColor = pixels::MakeRgb(210, 210, 210);

// Where things stand in the picture of a volume of a given geometry.
struct MapPictureLayout {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t MapLeft = 0;
  uint32_t BeforeTop = 0;  // first pixel row of the map after the analysis
  uint32_t AfterTop = 0;   // and of the map at the end
};
MapPictureLayout MapPictureLayoutFor(const MapGeometry& geometry);

pixels::PixelBuffer ComposeMapPicture(const VolumeMaps& maps);

// The MapWriter of the program.
bool WriteMapPicture(const std::string& path, const VolumeMaps& maps, std::string* error);
