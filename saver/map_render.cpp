// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/map_render.h"

#include <string>

#include "engine/clock.h"
#include "engine/messages.h"
#include "engine/report.h"
#include "engine/text.h"
#include "saver/saver_log.h"
#include "saver/saver_state.h"

namespace {

// Receives the engine's reports and turns them into status lines, progress counters and map
// pixels, which PaintWindow later shows. The engine's hooks change only shared state and the
// off-screen picture, never the window. Both sides take Saver.MapMutex, and the hooks that log do
// so after letting it go, so file writing does not hold up painting. Until PaintWindow has made a
// picture, cluster painting is dropped; making one raises MapRedrawNeeded.
struct LinePosition {
  int X;
  int Y;
};
const LinePosition LinePositions[StatusLineCount] = {{2, 0}, {40, 0}, {200, 0}, {260, 0}, {2, 17}, {2, 33}};

const FrontEndHooks Table = {SaverLogLine,       SaverShowHeadline,   SaverReportStatus, SaverReportMove,
                             SaverReportMessage, SaverReportAnalysis, SaverPaintClusters};

uint64_t NowMs() { return static_cast<uint64_t>(EngineNowMs()); }

std::string PathText(const ItemRecord* item) {
  return item != nullptr && item->Path != nullptr ? NarrowText(item->Path) : std::string();
}

// One pen per map colour, made on first use and kept for the life of the process.
HPEN MapPen(MapColor color) {
  // The array has no lock of its own: SaverPaintClusters calls this with MapMutex held and the
  // colour already checked to be within 0 to 6.
  static HPEN pens[7] = {};
  if (pens[color] == nullptr) pens[color] = CreatePen(PS_SOLID, 1, MapPalette[color]);
  return pens[color];
}

// The estimate: the step's share done at the last map update, stretched over the time since the
// step began, at most the whole step.
void UpdateProgressLine(uint64_t now) {
  // Waiting for a map update more than 3000 ms into the step also keeps the divisor below from
  // being zero.
  if (Saver.WorkTotal == 0 || Saver.LastMapUpdateMs <= Saver.StepStartMs + 3000) return;
  // The signed cast turns a clock reading before the step's start into a negative time, which ends
  // as 0% instead of a huge value.
  const double elapsed = static_cast<double>(static_cast<int64_t>(now - Saver.StepStartMs));
  const double measured = static_cast<double>(Saver.LastMapUpdateMs - Saver.StepStartMs);
  // With 20 of 100 units done at the last update, 10000 ms into the step, a paint at 15000 ms
  // shows 1.5 * 0.2, or 30.00%.
  double share = elapsed / measured * (static_cast<double>(Saver.WorkDone) / static_cast<double>(Saver.WorkTotal));
  if (share > 1.0) share = 1.0;
  if (share < 0.0) share = 0.0;
  SetStatusLine(3, FormatMessage512("%.2f%%", share * 100.0));
}

}  // namespace

int HeaderHeight(int32_t debugLevel) { return debugLevel > 1 ? 49 : 33; }

// Rounds down, so 1000 pixels for 400 clusters put cluster 3 at pixel 7. Adjoining cluster ranges
// share a boundary and leave no gap, and cluster == totalClusters gives pixelCount. totalClusters
// must not be zero.
uint64_t MapPixelOf(uint64_t pixelCount, uint64_t cluster, uint64_t totalClusters) {
  // The product in 128 bits: a full-HD map times a cluster number beyond 2^43 would overflow 64.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(pixelCount) * cluster / totalClusters);
}

const FrontEndHooks& SaverHooks() { return Table; }

void SaverShowHeadline(const char* text) {
  std::lock_guard<std::mutex> hold(Saver.MapMutex);
  const MapPicture& map = Saver.MapBitmap;
  if (map.Dc != nullptr) {
    const RECT all{0, 0, map.Width, map.Height};
    HBRUSH free = CreateSolidBrush(MapPalette[0]);
    FillRect(map.Dc, &all, free);
    DeleteObject(free);
  }
  // A null text clears the map but leaves the status lines as they are.
  if (text != nullptr) {
    ClearStatusLines();
    SetStatusLine(1, text);
  }
}

void SaverReportStatus(DefragState* state) {
  if (state == nullptr) return;
  const char* step = StepLine(state->CurrentStep);
  {
    std::lock_guard<std::mutex> hold(Saver.MapMutex);
    // Equal times and a zero total hold back the estimate until the new step has reported work of
    // its own.
    Saver.StepStartMs = Saver.LastMapUpdateMs = NowMs();
    Saver.WorkDone = Saver.WorkTotal = 0;
    ClearStatusLines();
    SetStatusLine(1, NarrowText(state->MountPoint));
    SetStatusLine(2, step != nullptr ? step : "");
  }
  if (step != nullptr) SaverLogLine(step);
  // Only step 7 adds the end report to the log.
  if (state->CurrentStep != 7) return;
  for (const std::string& line : EndReportLines(state)) SaverLogLine(line.c_str());
}

void SaverReportMove(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn) {
  const long long n = static_cast<long long>(clusters);
  const long long from = static_cast<long long>(fromLcn);
  const long long to = static_cast<long long>(toLcn);
  const std::string shown = clusters == 1 ? FormatMessage512("Moving 1 cluster from %lld to %lld.", from, to)
                                          : FormatMessage512("Moving %lld clusters from %lld to %lld.", n, from, to);
  {
    std::lock_guard<std::mutex> hold(Saver.MapMutex);
    SetStatusLine(4, shown);
    SetStatusLine(5, PathText(item));
  }
  // The window shows each move at every debug level; the log takes them from level 3 on.
  if (DebugLevel.load() < 3) return;
  if (vcn == 0) {
    SaverLogLine(ItemMessageText(item, shown.c_str()).c_str());
    return;
  }
  const long long at = static_cast<long long>(vcn);
  const std::string logged =
      clusters == 1 ? FormatMessage512("Moving 1 cluster from %lld to %lld, VCN=%lld.", from, to, at)
                    : FormatMessage512("Moving %lld clusters from %lld to %lld, VCN=%lld.", n, from, to, at);
  SaverLogLine(ItemMessageText(item, logged.c_str()).c_str());
}

void SaverReportMessage(int32_t level, ItemRecord* item, const char* text) {
  if (DebugLevel.load() < level) return;
  if (text == nullptr) text = "";
  {
    std::lock_guard<std::mutex> hold(Saver.MapMutex);
    if (item != nullptr && item->Path != nullptr) SetStatusLine(5, PathText(item));
    SetStatusLine(6, text);
  }
  SaverLogLine(ItemMessageText(item, text).c_str());
}

void SaverReportAnalysis(DefragState* state, ItemRecord* item) {
  if (state == nullptr) return;
  const std::string counters = state->FilesAnalyzed == 0
                                   ? std::string()
                                   : FormatMessage512("Files %lld, Directories %lld, Clusters %lld",
                                                      static_cast<long long>(state->FilesAnalyzed),
                                                      static_cast<long long>(state->DirectoriesAnalyzed),
                                                      static_cast<long long>(state->ClustersAnalyzed));
  std::lock_guard<std::mutex> hold(Saver.MapMutex);
  SetStatusLine(4, counters);
  SetStatusLine(5, PathText(item));
}

void SaverPaintClusters(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color) {
  if (state == nullptr) return;
  std::lock_guard<std::mutex> hold(Saver.MapMutex);
  // Taken before the picture is checked, so progress advances even when nothing can be drawn. A
  // zero total keeps the earlier counters.
  if (state->StepWorkTotal != 0) {
    Saver.LastMapUpdateMs = NowMs();
    Saver.WorkDone = state->StepWorkDone;
    Saver.WorkTotal = state->StepWorkTotal;
  }
  const MapPicture& map = Saver.MapBitmap;
  const uint64_t total = state->TotalClusters;
  // A zero total would divide by zero in MapPixelOf, and a colour outside the range would index
  // past the pens.
  if (total == 0 || map.Dc == nullptr || map.Width <= 0 || color < MapFree || color > MapReserved) return;
  const uint64_t width = static_cast<uint64_t>(map.Width);
  const int mapHeight = map.Height - HeaderHeight(DebugLevel.load());
  // A window no taller than its header has no map pixels, and the range check below then returns.
  const uint64_t pixels = mapHeight > 0 ? width * static_cast<uint64_t>(mapHeight) : 0;
  uint64_t at = MapPixelOf(pixels, firstLcn < total ? firstLcn : total, total);
  const uint64_t end = MapPixelOf(pixels, endLcn < total ? endLcn : total, total);
  // Ranges that do not reach the next pixel boundary draw nothing: with 1000 pixels for 4000
  // clusters, clusters 1 to 3 start and end at pixel 0.
  if (at >= end) return;
  HGDIOBJ previous = SelectObject(map.Dc, MapPen(color));
  // Row by row from the bottom-left corner; each line stops short of its end point.
  while (at < end) {
    const uint64_t row = at / width;
    const uint64_t rowEnd = (row + 1) * width;
    const uint64_t stop = end < rowEnd ? end : rowEnd;
    // On a picture 100 wide and 133 high, pixels 250 to 420 become x 50 to 99 at y 130, all of y
    // 129, and x 0 to 19 at y 128.
    const int y = map.Height - 1 - static_cast<int>(row);
    MoveToEx(map.Dc, static_cast<int>(at - row * width), y, nullptr);
    LineTo(map.Dc, static_cast<int>(stop - row * width), y);
    at = stop;
  }
  // The pens outlive the picture, so none may stay selected in a context that ForgetMapPicture
  // will delete.
  SelectObject(map.Dc, previous);
}

void PaintWindow(HWND window) {
  std::lock_guard<std::mutex> hold(Saver.MapMutex);
  UpdateProgressLine(NowMs());
  RECT client{0, 0, 0, 0};
  GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  MapPicture& map = Saver.MapBitmap;
  // The first paint and every change of size start a new picture; otherwise the map drawn so far
  // is kept.
  if (map.Dc == nullptr || map.Width != width || map.Height != height) {
    ForgetMapPicture();
    HDC screen = GetDC(window);
    map.Dc = CreateCompatibleDC(screen);
    map.Bitmap = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(window, screen);
    if (map.Dc == nullptr || map.Bitmap == nullptr) {
      // Deletes whichever of the two was made and resets the record, so the next paint tries
      // again.
      ForgetMapPicture();
      return;
    }
    // The bitmap that came with the context is kept because ForgetMapPicture must select it back
    // before deleting ours.
    map.FirstBitmap = SelectObject(map.Dc, map.Bitmap);
    map.Width = width;
    map.Height = height;
    // The new bitmap holds none of the clusters painted earlier, so the map has to be drawn again.
    MapRedrawNeeded.store(1);
  }
  const int32_t level = DebugLevel.load();
  if (RunState.load() == RunStateIdle) {
    // While idle the whole picture goes black, map included.
    const RECT all{0, 0, width, height};
    FillRect(map.Dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  } else {
    const RECT header{0, 0, width, HeaderHeight(level)};
    // Only the header band is wiped; the map below it exists nowhere else and must survive each
    // paint.
    FillRect(map.Dc, &header, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    const int shown = level > 1 ? 6 : 5;
    for (int line = 0; line < shown; ++line) {
      const std::string& text = Saver.StatusLines[line];
      if (text.empty()) continue;
      TextOutA(map.Dc, LinePositions[line].X, LinePositions[line].Y, text.c_str(), static_cast<int>(text.size()));
    }
  }
  HDC screen = GetDC(window);
  // Copying the finished picture in one go keeps the wiped header from flickering on screen.
  BitBlt(screen, 0, 0, width, height, map.Dc, 0, 0, SRCCOPY);
  ReleaseDC(window, screen);
}
