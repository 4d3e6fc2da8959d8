// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/map_raster.h"

#include <algorithm>
#include <cmath>

MapGeometry GeometryFor(uint64_t totalClusters) {
  MapGeometry geometry;
  geometry.TotalClusters = totalClusters;
  geometry.Cells = std::min<uint64_t>(totalClusters, MaxMapCells);
  // Without clusters there is nothing to divide by below; columns and rows stay 0 and the raster
  // is empty.
  if (geometry.Cells == 0) return geometry;
  // Few clusters: larger cells, so that a small volume still makes a picture one can read.
  const double room = static_cast<double>(MaxMapCells) / static_cast<double>(geometry.Cells);
  // 1,000 clusters leave room for 160 pixels each; the root, 12, is cut to 8, which gives 100
  // columns and 10 rows. With 160,000 cells the size is 1.
  geometry.CellSize = static_cast<uint32_t>(std::clamp(std::floor(std::sqrt(room)), 1.0, 8.0));
  geometry.Columns = MaxMapWidth / geometry.CellSize;
  if (geometry.Cells < geometry.Columns) geometry.Columns = static_cast<uint32_t>(geometry.Cells);
  geometry.Rows = static_cast<uint32_t>((geometry.Cells + geometry.Columns - 1) / geometry.Columns);
  return geometry;
}

MapRaster::MapRaster(uint64_t totalClusters) : Geometry_(GeometryFor(totalClusters)) {
  // Fills the whole grid with NoCluster first; Wipe then covers only the cells that stand for
  // clusters. With 250 clusters, the last 50 of 300 entries keep NoCluster.
  Cells_.assign(static_cast<size_t>(Geometry_.Columns) * Geometry_.Rows, NoCluster);
  Wipe();
}

void MapRaster::Wipe() { std::fill(Cells_.begin(), Cells_.begin() + static_cast<ptrdiff_t>(Geometry_.Cells), MapFree); }

uint64_t MapRaster::Boundary(uint64_t lcn) const {
  if (lcn >= Geometry_.TotalClusters) return Geometry_.Cells;
  // The product can exceed 64 bits on a huge volume, hence the 128-bit step.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(Geometry_.Cells) * lcn / Geometry_.TotalClusters);
}

uint64_t MapRaster::CellOf(uint64_t lcn) const { return Boundary(lcn); }

void MapRaster::Paint(uint64_t firstLcn, uint64_t endLcn, MapColor color) {
  const uint64_t from = Boundary(firstLcn);
  const uint64_t to = Boundary(endLcn);
  for (uint64_t cell = from; cell < to; ++cell) Cells_[cell] = static_cast<uint8_t>(color);
}
