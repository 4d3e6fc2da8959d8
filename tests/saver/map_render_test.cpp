// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster map and the header band, pixel by pixel, on a window without a screen.
#include "saver/map_render.h"

#include <gtest/gtest.h>

#include "tests/saver/saver_fixture.h"

namespace {

using saver_test::FakeNowMs;
using saver_test::SaverTest;

// Paints cluster ranges through the saver's hooks and reads the resulting pixels or status lines
// back. A first PaintWindow makes the picture, SaverPaintClusters then colours it, and a second
// PaintWindow brings it to the screen buffer that the checks read. Clusters run from the bottom
// left to the right and upwards, below a header band of 33 rows, or 49 at debug level 2. Time
// comes from FakeNowMs, which the tests move by hand.
constexpr pixels::Rgb Black = 0x000000;
constexpr pixels::Rgb White = 0xFFFFFF;
constexpr pixels::Rgb Green = 0x00FF00;
constexpr pixels::Rgb Yellow = 0xFFFF00;

// Counts over the full width from row top up to, but not including, bottom. 0 means the whole band
// has that colour.
int CountNot(const pixels::PixelBuffer& picture, int top, int bottom, pixels::Rgb color) {
  int count = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = 0; x < picture.Width(); ++x) count += picture.At(x, y) != color;
  return count;
}

using MapRenderTest = SaverTest;

TEST_F(MapRenderTest, OneClusterPerPixelFillsTheMapFromTheBottomLeft) {
  HWND window = Window(1024, 768);
  PaintWindow(window);  // makes the picture
  // 768 rows less the header's 33 leave 735, so each cluster has a pixel of its own: cluster 1024
  // starts the second row from the bottom, and the last one ends at the top right, at y 33.
  DefragState volume = Volume(1024 * 735);
  SaverShowHeadline(nullptr);
  SaverPaintClusters(&volume, 0, 1, MapContiguous);
  SaverPaintClusters(&volume, 1024, 1025, MapFragmented);
  SaverPaintClusters(&volume, 1024 * 735 - 1, 1024 * 735, MapContiguous);
  PaintWindow(window);
  const pixels::PixelBuffer& screen = Screen(window);
  EXPECT_EQ(screen.At(0, 767), Green);
  EXPECT_EQ(screen.At(1, 767), Black);
  EXPECT_EQ(screen.At(0, 766), Yellow);
  EXPECT_EQ(screen.At(1023, 33), Green);
  EXPECT_EQ(screen.At(1022, 33), Black);
  EXPECT_EQ(screen.At(1023, 32), White);  // the header band's last row
  EXPECT_EQ(CountNot(screen, 33, 768, Black), 3);
}

TEST_F(MapRenderTest, DebugLevelTwoMakesTheHeaderTallerAndShowsTheMessageLine) {
  HWND window = Window(1024, 768);
  for (const int level : {1, 2}) {
    DebugLevel.store(level);
    PaintWindow(window);
    // Sized to one cluster per pixel at either height, 735 or 719 map rows, so the last cluster
    // lands directly under the header and shows where it ends.
    const uint64_t clusters = 1024 * (768 - HeaderHeight(level));
    DefragState volume = Volume(clusters);
    SaverShowHeadline(nullptr);
    SaverPaintClusters(&volume, clusters - 1, clusters, MapContiguous);
    // The message is stored at both levels, but its line is drawn only at level 2.
    SaverReportMessage(0, nullptr, "Message line");
    PaintWindow(window);
    const pixels::PixelBuffer& screen = Screen(window);
    if (level == 1) {
      EXPECT_EQ(screen.At(1023, 33), Green);
      EXPECT_EQ(CountNot(screen, 0, 33, White), 0) << "no line is shown yet";
      EXPECT_EQ(CountNot(screen, 33, 768, Black), 1) << "line 6 is not drawn at level 1";
    } else {
      EXPECT_EQ(screen.At(1023, 49), Green);
      EXPECT_EQ(screen.At(1023, 48), White);
      EXPECT_GT(CountNot(screen, 33, 49, White), 20) << "line 6 at y 33";
      EXPECT_EQ(CountNot(screen, 0, 33, White), 0);
    }
  }
}

TEST_F(MapRenderTest, WholeVolumePaintsEveryMapPixelAndOneClusterOfAHugeVolumeNone) {
  HWND window = Window(640, 480);
  PaintWindow(window);
  // About 67 million clusters on 640 x 447 pixels make some 234 a pixel, so a single cluster does
  // not fill one and leaves the map black.
  DefragState volume = Volume(64ULL << 20);
  SaverShowHeadline(nullptr);
  SaverPaintClusters(&volume, 12345, 12346, MapContiguous);
  PaintWindow(window);
  EXPECT_EQ(CountNot(Screen(window), 33, 480, Black), 0);
  SaverPaintClusters(&volume, 0, volume.TotalClusters, MapContiguous);
  PaintWindow(window);
  EXPECT_EQ(CountNot(Screen(window), 33, 480, Green), 0);
  EXPECT_EQ(CountNot(Screen(window), 0, 33, White), 0) << "the map never reaches into the header";
}

TEST_F(MapRenderTest, ConsecutiveRangesMeetWithoutGapOrOverlap) {
  HWND window = Window(100, 43);  // 10 map rows of 100 pixels
  PaintWindow(window);
  DefragState volume = Volume(3000);  // three clusters a pixel
  SaverShowHeadline(nullptr);
  SaverPaintClusters(&volume, 0, 1501, MapContiguous);
  // The shared boundary is 1501 / 3, rounded down to pixel 500 for both ranges: the first ends
  // before it and the second starts on it, 500 pixels each.
  SaverPaintClusters(&volume, 1501, 3000, MapFragmented);
  PaintWindow(window);
  const pixels::PixelBuffer& screen = Screen(window);
  int green = 0, yellow = 0;
  for (int y = 33; y < 43; ++y)
    for (int x = 0; x < 100; ++x) green += screen.At(x, y) == Green, yellow += screen.At(x, y) == Yellow;
  EXPECT_EQ(green, 500);
  EXPECT_EQ(yellow, 500);
  EXPECT_EQ(screen.At(0, 37), Yellow);  // pixel 500 starts row 5, y = 42 - 5
  EXPECT_EQ(screen.At(99, 38), Green);
}

TEST_F(MapRenderTest, ProgressShowsOnlyAfterThreeSecondsOfMapUpdatesAndStopsAtOneHundred) {
  HWND window = Window(320, 200);
  DefragState volume = Volume(1000);
  volume.CurrentStep = 5;
  SaverReportStatus(&volume);
  volume.StepWorkTotal = 100;
  volume.StepWorkDone = 50;
  // The step began at SaverReportStatus, and the time that counts is that of the last map update,
  // not of the painting: 10 more seconds without an update still show nothing.
  FakeNowMs += 3000;
  SaverPaintClusters(&volume, 0, 1, MapContiguous);
  FakeNowMs += 10000;
  PaintWindow(window);
  EXPECT_EQ(Saver.StatusLines[2], "") << "an update exactly 3000 ms into the step is not enough";
  // Takes the clock back so that the next update falls 3001 ms into the step.
  FakeNowMs -= 10000;
  FakeNowMs += 1;
  // Half the work in 3001 ms gives an estimate of 6002 ms for the step, and the display shows
  // elapsed time against it: 3001 / 6002 is 50%.
  SaverPaintClusters(&volume, 0, 1, MapContiguous);  // 3001 ms in, half done
  PaintWindow(window);
  EXPECT_EQ(Saver.StatusLines[2], "50.00%");
  FakeNowMs += 3001;  // twice the time: the estimate reaches the whole step
  PaintWindow(window);
  EXPECT_EQ(Saver.StatusLines[2], "100.00%");
  FakeNowMs += 60000;
  PaintWindow(window);
  EXPECT_EQ(Saver.StatusLines[2], "100.00%");
  SaverReportStatus(&volume);
  PaintWindow(window);
  EXPECT_EQ(Saver.StatusLines[2], "") << "a new step starts without an estimate";
}

TEST_F(MapRenderTest, ResizeMakesANewPictureAndAsksForARedraw) {
  HWND window = Window(200, 100);
  PaintWindow(window);
  EXPECT_EQ(MapRedrawNeeded.load(), 1);
  // Cleared by hand, so that a 1 seen later must come from the PaintWindow in between.
  MapRedrawNeeded.store(0);
  PaintWindow(window);
  EXPECT_EQ(MapRedrawNeeded.load(), 0) << "the same size keeps the picture";
  posix::gui::ResizeWindow(window, 300, 120);
  PaintWindow(window);
  EXPECT_EQ(MapRedrawNeeded.load(), 1);
  EXPECT_EQ(Saver.MapBitmap.Width, 300);
  EXPECT_EQ(Saver.MapBitmap.Height, 120);
}

TEST_F(MapRenderTest, IdleEngineGivesAnAllBlackWindowWhateverTheMapHeld) {
  HWND window = Window(200, 100);
  PaintWindow(window);
  DefragState volume = Volume(10);
  SaverShowHeadline("Starting, please wait...");
  SaverPaintClusters(&volume, 0, 10, MapMoving);
  PaintWindow(window);
  // Makes sure there is something on the window first; otherwise the black window below would
  // prove nothing.
  EXPECT_GT(CountNot(Screen(window), 0, 100, Black), 0);
  RunState.store(RunStateIdle);
  PaintWindow(window);
  EXPECT_EQ(CountNot(Screen(window), 0, 100, Black), 0);
}

TEST_F(MapRenderTest, LowWindowOrNoPictureDrawsNothing) {
  DefragState volume = Volume(100);
  SaverPaintClusters(&volume, 0, 100, MapContiguous);  // before the first PaintWindow: no picture
  // With 20 rows against a header of 33 there is no map row at all, and the window is plain header
  // white.
  HWND window = Window(50, 20);                        // lower than the header band
  PaintWindow(window);
  SaverPaintClusters(&volume, 0, 100, MapContiguous);
  PaintWindow(window);
  EXPECT_EQ(CountNot(Screen(window), 0, 20, White), 0);
}

TEST_F(MapRenderTest, HooksFillTheStatusLines) {
  DefragState volume = Volume(100);
  volume.CurrentStep = 6;
  SaverReportStatus(&volume);
  EXPECT_EQ(Saver.StatusLines[0], "C:");
  EXPECT_EQ(Saver.StatusLines[1], "Step 6: Optimize");
  std::wstring path = L"C:\\dir\\f\u00e9.txt";
  ItemRecord item{};
  // The item points into path, which therefore has to outlive its use and stay unchanged.
  item.Path = path.data();
  SaverReportMove(&item, 1, 10, 20, 3);
  EXPECT_EQ(Saver.StatusLines[3], "Moving 1 cluster from 10 to 20.");
  EXPECT_EQ(Saver.StatusLines[4], "C:\\dir\\f\xc3\xa9.txt");
  // Without an item the path line is emptied, so the previous file's name does not linger.
  SaverReportMove(nullptr, 7, 10, 20, 0);
  EXPECT_EQ(Saver.StatusLines[3], "Moving 7 clusters from 10 to 20.");
  EXPECT_EQ(Saver.StatusLines[4], "");
  // A message above the current debug level is dropped and leaves the line as it was.
  SaverReportMessage(2, &item, "hidden at level 1");
  EXPECT_EQ(Saver.StatusLines[5], "");
  SaverReportMessage(1, &item, "Could not open");
  EXPECT_EQ(Saver.StatusLines[5], "Could not open");
  volume.FilesAnalyzed = 3;
  volume.DirectoriesAnalyzed = 2;
  volume.ClustersAnalyzed = 40;
  SaverReportAnalysis(&volume, nullptr);
  EXPECT_EQ(Saver.StatusLines[3], "Files 3, Directories 2, Clusters 40");
  EXPECT_EQ(Saver.StatusLines[4], "");
  // A headline takes over the first line and clears the other five.
  SaverShowHeadline("Finished.");
  EXPECT_EQ(Saver.StatusLines[0], "Finished.");
  for (int line = 1; line < 6; ++line) EXPECT_EQ(Saver.StatusLines[line], "");
}

}  // namespace
