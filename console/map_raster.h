// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster map of one volume as a grid of cells, one colour code each. Clusters map to cells as
// on the screen saver's map: cluster c lies on the cell boundary Cells * c / TotalClusters, so each
// cell covers a whole range of clusters and a later paint over a cell wins.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/front_end.h"

struct MapGeometry {
  uint64_t TotalClusters = 0;
  uint32_t Columns = 0;
  uint32_t Rows = 0;
  uint32_t CellSize = 1;  // pixels per cell side in a picture
  uint64_t Cells = 0;     // cells that stand for clusters; Columns * Rows or fewer (the last row part filled)
};

// A grid at most MaxMapWidth pixels wide and MaxMapCells cells large; a volume with fewer clusters
// gets one cell per cluster, drawn larger the fewer there are.
MapGeometry GeometryFor(uint64_t totalClusters);
inline constexpr uint32_t MaxMapWidth = 800;
inline constexpr uint64_t MaxMapCells = 800 * 200;

// A cell that stands for no cluster (after the last one in the last row).
inline constexpr uint8_t NoCluster = 0xFF;

class MapRaster {
 public:
  explicit MapRaster(uint64_t totalClusters);
  const MapGeometry& Geometry() const { return Geometry_; }
  // Paints clusters [first, end) as the screen saver would: the cells from the boundary of first
  // to the boundary of end; a range inside one cell changes nothing.
  void Paint(uint64_t firstLcn, uint64_t endLcn, MapColor color);
  void Wipe();  // every cell MapFree
  uint8_t Cell(uint64_t index) const { return Cells_[index]; }
  // The cell of a cluster (the one its range begins on).
  uint64_t CellOf(uint64_t lcn) const;

 private:
  uint64_t Boundary(uint64_t lcn) const;
  MapGeometry Geometry_;
  std::vector<uint8_t> Cells_;
};
