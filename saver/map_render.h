// SPDX-License-Identifier: GPL-2.0-or-later
// The screen saver's side of the engine's hooks: six status lines in a white header band and a
// pixel map of the volume below it, drawn into the off-screen picture that PaintWindow copies
// to the window.
#pragma once

#include <cstdint>

#include "engine/front_end.h"
#include "platform/win_gui.h"

// Colours of the map codes 0 to 6 (free, used, contiguous, fixed, fragmented, moving, reserved).
inline constexpr COLORREF MapPalette[7] = {0x000000, 0x00C800, 0x00FF00, 0x0000FF, 0x00FFFF, 0xFFFFFF, 0x9696FF};

// 33 pixels, or 49 when line 6 is shown (debug level above 1).
int HeaderHeight(int32_t debugLevel);
// The pixel boundary of cluster c on a map of pixelCount pixels for totalClusters clusters.
uint64_t MapPixelOf(uint64_t pixelCount, uint64_t cluster, uint64_t totalClusters);

const FrontEndHooks& SaverHooks();

void SaverShowHeadline(const char* text);
void SaverReportStatus(DefragState* state);
void SaverReportMove(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn);
void SaverReportMessage(int32_t level, ItemRecord* item, const char* text);
void SaverReportAnalysis(DefragState* state, ItemRecord* item);
void SaverPaintClusters(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color);

// Brings the off-screen picture to the window's size, draws the header and copies the picture to
// the window. Called on the window thread only.
void PaintWindow(HWND window);
