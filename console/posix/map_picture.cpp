// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/posix/map_picture.h"

#include <algorithm>

#include "console/posix/png_file.h"
#include "engine/text.h"
#include "platform/posix/gui/font_text.h"

using pixels::MakeRgb;
using pixels::PixelBuffer;
using pixels::Rgb;
using pixels::TextFace;

// Composes the picture of a volume's two maps in memory and hands it to WritePng. WriteMapPicture
// checks that both rasters exist, then ComposeMapPicture takes positions from MapPictureLayoutFor
// and draws the name line, the two map sections and the legend. Layout and drawing repeat the same
// spacing, so a change to one has to be made in the other. This table and ColorNames are both
// indexed by map code, 0 to 6, and must keep the same order.
const Rgb MapPictureColors[7] = {
    MakeRgb(0, 0, 0),        // MapFree
    MakeRgb(0, 200, 0),      // MapUsed
    MakeRgb(0, 255, 0),      // MapContiguous
    MakeRgb(255, 0, 0),      // MapFixed
    MakeRgb(255, 255, 0),    // MapFragmented
    MakeRgb(255, 255, 255),  // MapMoving
    MakeRgb(255, 150, 150),  // MapReserved
};

namespace {

constexpr int Margin = 10;
constexpr int MinimumWidth = 640;
constexpr int Swatch = 12;
constexpr int TitleGap = 3;
constexpr Rgb Background = MakeRgb(255, 255, 255);
constexpr Rgb Ink = MakeRgb(0, 0, 0);

const char* const ColorNames[7] = {"free", "used", "contiguous", "unmovable", "fragmented", "moving", "reserved zone"};

int MapHeight(const MapGeometry& geometry) { return static_cast<int>(geometry.Rows * geometry.CellSize); }

// The leading space and brackets belong to the result, so a base of 0 leaves no trace in the
// figures line. 25 of 200 gives " (12.50%)".
std::string Percent(uint64_t value, uint64_t base) {
  if (base == 0) return "";
  return FormatText(64, " (%.2f%%)", static_cast<double>(value) * 100.0 / static_cast<double>(base));
}

std::string FiguresLine(const MapSnapshot& shot, uint64_t total) {
  const VolumeFigures& f = shot.Figures;
  return FormatText(
      MessageLimit, "free %llu clusters%s, %llu gaps, largest gap %llu clusters, %llu fragmented items (%llu clusters)",
      static_cast<unsigned long long>(f.FreeClusters), Percent(f.FreeClusters, total).c_str(),
      static_cast<unsigned long long>(f.Gaps), static_cast<unsigned long long>(f.LargestGap),
      static_cast<unsigned long long>(f.FragmentedItems), static_cast<unsigned long long>(f.FragmentedClusters));
}

std::string NameLine(const VolumeMaps& maps, const MapGeometry& geometry) {
  // Rounded up: 1000 clusters in 300 cells give (1000 + 299) / 300 = 4, shown as "up to 4
  // clusters". A geometry without cells gives 0 and avoids the division.
  const uint64_t perCell = geometry.Cells ? (geometry.TotalClusters + geometry.Cells - 1) / geometry.Cells : 0;
  std::string name = maps.MountPoint;
  if (!maps.Label.empty()) name += " " + maps.Label;
  if (!maps.FileSystem.empty()) name += " (" + maps.FileSystem + ")";
  name += FormatText(MessageLimit, ", %llu clusters of %llu bytes, one cell %s %llu cluster%s",
                     static_cast<unsigned long long>(geometry.TotalClusters),
                     static_cast<unsigned long long>(maps.BytesPerCluster), perCell > 1 ? "up to" : "=",
                     static_cast<unsigned long long>(perCell), perCell == 1 ? "" : "s");
  return name;
}

void DrawMap(PixelBuffer* picture, const MapRaster& raster, int left, int top) {
  const MapGeometry& g = raster.Geometry();
  const int cell = static_cast<int>(g.CellSize);
  // Runs over the full grid, which can have more places than the map has cells; the places left
  // over in the last row get NoCluster without asking the raster for an index beyond its end.
  for (uint64_t index = 0; index < static_cast<uint64_t>(g.Columns) * g.Rows; ++index) {
    const uint8_t code = index < g.Cells ? raster.Cell(index) : NoCluster;
    // With 100 columns and cells of 6 pixels, index 205 is column 5 of row 2, drawn 30 pixels
    // right of left and 12 below top.
    const int x = left + static_cast<int>(index % g.Columns) * cell;
    const int y = top + static_cast<int>(index / g.Columns) * cell;
    // The test against 7 also keeps the lookup inside the colour table.
    picture->FillRect(x, y, x + cell, y + cell, code < 7 ? MapPictureColors[code] : NoClusterColor);
  }
}

}  // namespace

// With a line height of 16 and a map 300 pixels high, BeforeTop is 10 + 16 + 16 + 3 = 45, AfterTop
// is 45 + 300 + 16 + 8 + 16 + 3 = 388 and Height is 388 + 300 + 16 + 8 + 12 + 10 = 734.
MapPictureLayout MapPictureLayoutFor(const MapGeometry& geometry) {
  const int line = TextFace::Default().LineHeight();
  MapPictureLayout layout;
  layout.Width = static_cast<uint32_t>(
      std::max(MinimumWidth, 2 * Margin + static_cast<int>(geometry.Columns * geometry.CellSize)));
  layout.MapLeft = Margin;
  // The name line; per map a title line, the map and a figures line, half a line apart.
  layout.BeforeTop = static_cast<uint32_t>(Margin + line + line + TitleGap);
  layout.AfterTop = layout.BeforeTop + static_cast<uint32_t>(MapHeight(geometry) + line + line / 2 + line + TitleGap);
  layout.Height = layout.AfterTop + static_cast<uint32_t>(MapHeight(geometry) + line + line / 2 + Swatch + Margin);
  return layout;
}

// Needs both rasters present and of the same geometry: the layout and the map heights come from
// Before alone, while DrawMap follows the geometry of the raster it is given.
PixelBuffer ComposeMapPicture(const VolumeMaps& maps) {
  TextFace& face = TextFace::Default();
  const int line = face.LineHeight();
  const MapGeometry& geometry = maps.Before.Raster->Geometry();
  const MapPictureLayout layout = MapPictureLayoutFor(geometry);
  PixelBuffer picture(static_cast<int>(layout.Width), static_cast<int>(layout.Height), Background);
  face.Draw(picture, Margin, Margin, NameLine(maps, geometry), Ink, nullptr);

  const struct {
    const MapSnapshot* Shot;
    const char* Title;
    int Top;
  } sections[] = {{&maps.Before, "After the analysis", static_cast<int>(layout.BeforeTop)},
                  {&maps.After, "At the end of the run", static_cast<int>(layout.AfterTop)}};
  for (const auto& section : sections) {
    // Steps back from the map's top by the same line and gap that the layout added for the title.
    face.Draw(picture, Margin, section.Top - line - TitleGap, section.Title, Ink, nullptr);
    DrawMap(&picture, *section.Shot->Raster, static_cast<int>(layout.MapLeft), section.Top);
    face.Draw(picture, Margin, section.Top + MapHeight(geometry), FiguresLine(*section.Shot, geometry.TotalClusters),
              Ink, nullptr);
  }

  // The legend: a framed swatch and a name per colour, on one line at the bottom.
  int x = Margin;
  const int y = static_cast<int>(layout.Height) - Margin - Swatch;
  for (int code = 0; code < 7; ++code) {
    // The second, smaller square leaves a black frame one pixel wide; without it the white swatch
    // for "moving" would vanish into the white background.
    picture.FillRect(x, y, x + Swatch, y + Swatch, Ink);
    picture.FillRect(x + 1, y + 1, x + Swatch - 1, y + Swatch - 1, MapPictureColors[code]);
    x += Swatch + 4;
    // Centres the name on the swatch: with a line height of 16 it starts at y + 6 - 8, two pixels
    // above the swatch.
    face.Draw(picture, x, y + Swatch / 2 - line / 2, ColorNames[code], Ink, nullptr);
    x += face.TextWidth(ColorNames[code]) + 12;
  }
  return picture;
}

bool WriteMapPicture(const std::string& path, const VolumeMaps& maps, std::string* error) {
  // Either raster missing ends here, before a file is touched.
  if (!maps.Before.Raster || !maps.After.Raster) {
    *error = "VantreloCmd: no map of " + maps.MountPoint + " to write to '" + path + "'";
    return false;
  }
  return WritePng(path, ComposeMapPicture(maps), error);
}
