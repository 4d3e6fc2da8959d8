// SPDX-License-Identifier: GPL-2.0-or-later
// The console's hooks: levels, the item message and move texts, step lines and the end report,
// and the analysis counters at most once a second on a clock the test turns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console_hooks.h"
#include "console/console_log.h"
#include "engine/clock.h"
#include "engine/front_end.h"
#include "engine/report.h"
#include "tests/console/console_fixtures.h"
#include "tests/support/engine_words.h"

namespace {

using consoletest::CapturedConsole;

// Calls the console's hook functions one at a time and compares what they print with the exact
// expected text. Three process-wide things steer the result: DebugLevel decides which texts
// appear, the engine clock supplies the time, and the analysis stamp remembers when counters were
// last shown. The fixture swaps in a clock that moves when a test changes FakeNowMs, and resets
// the stamp around each test. Tests therefore set the level and time they depend on before calling
// a hook, then read the captured console.
int64_t FakeNowMs = 0;
int64_t FakeNow() { return FakeNowMs; }
void NoSleep(uint32_t) {}
// The engine gets a pointer to this table, so it has static storage and outlives every fixture
// that installs it.
const EngineClock FakeClock = {FakeNow, NoSleep};

class ConsoleHooksTest : public testing::Test {
 protected:
  // The stamp has to be reset along with the clock: one test runs near 1700000000000 ms and
  // another at 5000 ms, so a stamp left from one would mean nothing on the other's time.
  void SetUp() override {
    SetEngineClock(&FakeClock);
    ResetAnalysisStamp();
  }
  void TearDown() override {
    SetEngineClock(nullptr);
    ResetAnalysisStamp();
  }
  testsupport::EngineWords words_;
  CapturedConsole Console;
};

// Takes a writable pointer, so callers pass a local array or a string's data(); a wide literal
// would not convert. The other fields are value-initialized.
ItemRecord ItemWithPath(wchar_t* path) {
  ItemRecord item{};
  item.Path = path;
  return item;
}

// A message shows when its level is not above DebugLevel: at 1, levels 0 and 1 appear and 2 does
// not. An item with a path puts the path on its own line and indents the message by two spaces; a
// null item or one without a path leaves the bare message.
TEST_F(ConsoleHooksTest, MessagesAreShownFromTheirLevelOnInTheItemForm) {
  wchar_t path[] = L"C:\\a.txt";
  ItemRecord item = ItemWithPath(path);
  ItemRecord pathless{};
  DebugLevel.store(1);
  ConsoleReportMessage(2, &item, "hidden");
  ConsoleReportMessage(1, &item, "Could not open");
  ConsoleReportMessage(0, nullptr, "fatal");
  ConsoleReportMessage(1, &pathless, "no path");
  DebugLevel.store(2);
  ConsoleReportMessage(2, nullptr, "shown at 2");
  EXPECT_EQ(Console.Text(), "C:\\a.txt\n  Could not open\nfatal\nno path\nshown at 2\n");
}

// The arguments after the item are the count, the source, the target and the VCN. A count of 1
// takes the singular, and a VCN other than 0 adds the "VCN=" part, which makes four forms.
TEST_F(ConsoleHooksTest, MovesAreShownFromLevelThreeInFourForms) {
  // Each hex escape ends at the character after it, because neither 't' nor '.' is a hex digit. A
  // letter from a to f there would be read into the escape.
  wchar_t path[] = L"C:\\d\\\x00e9t\x00e9.bin";
  ItemRecord item = ItemWithPath(path);
  DebugLevel.store(2);
  ConsoleReportMove(&item, 1, 500, 20, 0);
  EXPECT_EQ(Console.Text(), "");
  DebugLevel.store(3);
  ConsoleReportMove(&item, 1, 500, 20, 0);
  ConsoleReportMove(&item, 7, 500, 20, 0);
  ConsoleReportMove(&item, 1, 500, 20, 3);
  // These values need 64 bits end to end: cut to 32 bits, 5000000000 would print as 705032704, and
  // 4000000000 taken as a signed 32-bit number would turn negative.
  ConsoleReportMove(&item, 5000000000ULL, 6000000000ULL, 20, 4000000000ULL);
  const std::string p = "C:\\d\\\xC3\xA9t\xC3\xA9.bin\n";
  EXPECT_EQ(Console.Text(), p + "  Moving 1 cluster from 500 to 20.\n" + p + "  Moving 7 clusters from 500 to 20.\n" +
                                p + "  Moving 1 cluster from 500 to 20, VCN=3.\n" + p +
                                "  Moving 5000000000 clusters from 6000000000 to 20, VCN=4000000000.\n");
}

TEST_F(ConsoleHooksTest, ALongPathKeepsItsMoveText) {
  std::wstring longPath = L"C:\\" + std::wstring(2000, L'x');
  ItemRecord item = ItemWithPath(longPath.data());
  DebugLevel.store(3);
  ConsoleReportMove(&item, 2, 1, 9, 0);
  const std::string out = Console.Text();
  // Three characters for the drive prefix, 2000 for the name, one line feed and 33 for the move
  // text give 2037, so neither the path nor the text after it may be shortened.
  EXPECT_EQ(out.size(), 3 + 2000 + 1 + std::string("  Moving 2 clusters from 1 to 9.\n").size());
  EXPECT_NE(out.find("\n  Moving 2 clusters from 1 to 9.\n"), std::string::npos);
}

TEST_F(ConsoleHooksTest, HeadlinesAreAlwaysShownAndNoTextShowsNothing) {
  DebugLevel.store(0);
  ConsoleShowHeadline("Starting defragmenter for 'C:'");
  ConsoleShowHeadline(nullptr);
  // Painting clusters has no console output, so the headline stays the sole text even after this
  // call.
  ConsolePaintClusters(nullptr, 0, 10, MapFixed);
  EXPECT_EQ(Console.Text(), "Starting defragmenter for 'C:'\n");
}

TEST_F(ConsoleHooksTest, StatusPrintsTheStepLineAndAtTheEndTheReport) {
  DebugLevel.store(0);
  DefragState state{};
  ConsoleReportStatus(nullptr);
  // Five step values yield three lines, so two of them print nothing. The "Step 7: Pack" line
  // appears although no value here is 7; CurrentStep 7 is the end of the run, tried separately
  // below.
  for (int32_t step : {1, 5, 0, 8, 9}) {
    state.CurrentStep = step;
    ConsoleReportStatus(&state);
  }
  EXPECT_EQ(Console.Text(), "Step 1: Analyze\nStep 5: Defragment\nStep 7: Pack\n");
  // An empty selection still ends with "Finished." and the report, whatever the level.
  state.CurrentStep = 7;
  state.TotalClusters = 1000;
  state.BytesPerCluster = 4096;
  state.FreeClusterCount = 1000;
  const std::vector<std::string> rows = EndReportLines(&state);
  // With no rows the comparison below would shrink to "Finished." alone and prove nothing about
  // the report.
  ASSERT_FALSE(rows.empty());
  // A second capture starts here, so its text does not include the step lines already held by
  // Console.
  CapturedConsole end;
  ConsoleReportStatus(&state);
  std::string expected = "Finished.\n";
  for (const std::string& row : rows) expected += row + "\n";
  EXPECT_EQ(end.Text(), expected);
}

TEST_F(ConsoleHooksTest, CountersAtMostOncePerSecondAndAtTheEnd) {
  DefragState state{};
  ItemRecord item{};
  DebugLevel.store(3);
  // Five seconds of analysis, an item every 100 ms.
  FakeNowMs = 1700000000000;
  // Item i arrives 100 * i ms after the start, with i + 1 files counted. Item 0 prints nothing,
  // items 1 to 9 fall in the same second, and item 10 arrives at 1000 ms and prints "Files 11",
  // followed by 21, 31 and 41.
  for (int i = 0; i < 50; ++i) {
    state.FilesAnalyzed = static_cast<uint64_t>(i + 1);
    state.ClustersAnalyzed = static_cast<uint64_t>(10 * (i + 1));
    state.DirectoriesAnalyzed = 2;
    ConsoleReportAnalysis(&state, &item);
    FakeNowMs += 100;
  }
  // A null item marks the end of the analysis and prints the final totals, here 50 files and 500
  // clusters.
  ConsoleReportAnalysis(&state, nullptr);
  // The first item only starts the clock; each later second shows the counters once.
  EXPECT_EQ(Console.Text(),
            "Files 11, Directories 2, Clusters 110\n"
            "Files 21, Directories 2, Clusters 210\n"
            "Files 31, Directories 2, Clusters 310\n"
            "Files 41, Directories 2, Clusters 410\n"
            "Files 50, Directories 2, Clusters 500\n");
}

TEST_F(ConsoleHooksTest, CountersAtTheEndEvenWhenNothingWasFoundAndNoneBelowLevelThree) {
  DefragState state{};
  ItemRecord item{};
  FakeNowMs = 5000;
  DebugLevel.store(2);
  ConsoleReportAnalysis(&state, &item);
  FakeNowMs = 9000;
  ConsoleReportAnalysis(&state, &item);
  // Below level 3 even the closing call is silent; the same call prints once the level is raised.
  ConsoleReportAnalysis(&state, nullptr);
  EXPECT_EQ(Console.Text(), "");
  DebugLevel.store(3);
  ConsoleReportAnalysis(&state, nullptr);
  EXPECT_EQ(Console.Text(), "Files 0, Directories 0, Clusters 0\n");
  // The end stamped the second: an item in that same second shows nothing, the next second does.
  ConsoleReportAnalysis(&state, &item);
  FakeNowMs = 10000;
  ConsoleReportAnalysis(&state, &item);
  EXPECT_EQ(Console.Text(), "Files 0, Directories 0, Clusters 0\nFiles 0, Directories 0, Clusters 0\n");
  // Nothing is checked after this call: it only has to return when there is no state at all.
  ConsoleReportAnalysis(nullptr, nullptr);
}

// Six entries are compared by address, so replacing one with a wrapper fails here even if it
// prints the same. The status entry is called instead and judged by its output.
TEST_F(ConsoleHooksTest, TheTableHoldsTheConsoleHooks) {
  const FrontEndHooks& hooks = ConsoleHooks();
  EXPECT_EQ(hooks.LogLine, &ConsoleLogLine);
  EXPECT_EQ(hooks.ShowHeadline, &ConsoleShowHeadline);
  // The status hook is the console's own, followed at a volume's end by letting a volume's stop go.
  DefragState state{};
  state.CurrentStep = 1;
  hooks.ReportStatus(&state);
  EXPECT_EQ(Console.Text(), "Step 1: Analyze\n");
  EXPECT_EQ(hooks.ReportMove, &ConsoleReportMove);
  EXPECT_EQ(hooks.ReportMessage, &ConsoleReportMessage);
  EXPECT_EQ(hooks.ReportAnalysis, &ConsoleReportAnalysis);
  EXPECT_EQ(hooks.PaintClusters, &ConsolePaintClusters);
}

}  // namespace
