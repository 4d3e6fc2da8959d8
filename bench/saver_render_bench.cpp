// SPDX-License-Identifier: GPL-2.0-or-later
// The screen saver's map at 1920 x 1080: a whole-map redraw of a 64 M-cluster volume through the
// saver's hooks, and one PaintWindow (header, six lines of text, copy to the window's picture).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "engine/disk_map.h"
#include "engine/front_end.h"
#include "platform/posix/drives.h"
#include "platform/posix/gui/window_object.h"
#include "saver/map_render.h"
#include "saver/saver_state.h"
#include "tests/support/bitmap_volume.h"

namespace {

constexpr uint64_t Clusters = 64ULL << 20;
constexpr int Width = 1920;
constexpr int Height = 1080;

struct Counts {
  uint64_t Runs = 0;   // PaintClusters calls
  uint64_t Lines = 0;  // horizontal lines they drew: one per pixel row each range spans
};
Counts Counted;

void CountingPaint(DefragState* state, uint64_t first, uint64_t end, MapColor color) {
  const uint64_t pixels = static_cast<uint64_t>(Width) * static_cast<uint64_t>(Height - HeaderHeight(DebugLevel));
  const uint64_t from = MapPixelOf(pixels, first, state->TotalClusters);
  const uint64_t to = MapPixelOf(pixels, end, state->TotalClusters);
  ++Counted.Runs;
  if (to > from) Counted.Lines += (to - 1) / Width - from / Width + 1;
  SaverPaintClusters(state, first, end, color);
}

// Files of up to 2048 clusters with gaps of up to 64, and an MFT zone: about 127,000 runs.
struct Fixture {
  Fixture() {
    volume = std::make_shared<testsupport::BitmapVolume>(Clusters);
    std::mt19937_64 random(7);
    for (uint64_t lcn = 0; lcn < Clusters;) {
      const uint64_t end = std::min(Clusters, lcn + 1 + random() % 2048);
      volume->SetUsed(lcn, end);
      lcn = end + 1 + random() % 64;
    }
    state.Excludes[1] = ExcludeZone{Clusters / 8, Clusters / 8 + Clusters / 16};
    state.TotalClusters = Clusters;
    window = posix::gui::NewWindow(Width, Height, nullptr);
    DebugLevel.store(1);
    RunState.store(RunStateRunning);
    PaintWindow(window);  // makes the saver's picture
  }
  HANDLE Open() {
    posix::AddDrive(L'S', DRIVE_FIXED, false, volume);
    return CreateFileW(L"\\\\.\\S:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }
  std::shared_ptr<testsupport::BitmapVolume> volume;
  DefragState state{};
  HWND window = nullptr;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_SaverRedrawMap(benchmark::State& run) {
  Fixture& fixture = Shared();
  fixture.state.VolumeDeviceHandle = fixture.Open();
  FrontEndHooks hooks = SaverHooks();
  hooks.PaintClusters = CountingPaint;
  SetFrontEndHooks(&hooks);
  Counted = Counts{};
  for (auto _ : run) RedrawMap(&fixture.state);
  SetFrontEndHooks(nullptr);
  CloseHandle(fixture.state.VolumeDeviceHandle);
  const double iterations = static_cast<double>(run.iterations());
  run.counters["runs"] = static_cast<double>(Counted.Runs) / iterations;
  run.counters["lines"] = static_cast<double>(Counted.Lines) / iterations;
  run.counters["map_rows"] = Height - HeaderHeight(1);
}
BENCHMARK(BM_SaverRedrawMap)->Unit(benchmark::kMillisecond);

void BM_SaverPaintWindow(benchmark::State& run) {
  Fixture& fixture = Shared();
  {
    std::lock_guard<std::mutex> hold(Saver.MapMutex);
    SetStatusLine(1, "C:");
    SetStatusLine(2, "Step 6: Optimize");
    SetStatusLine(3, "42.00%");
    SetStatusLine(4, "Moving 2048 clusters from 61234567 to 1234567.");
    SetStatusLine(5, "C:\\DIR00001\\DIR00002\\Folder 15\\projects.20\\photo 54.JPG");
  }
  for (auto _ : run) PaintWindow(fixture.window);
}
BENCHMARK(BM_SaverPaintWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
