// SPDX-License-Identifier: GPL-2.0-or-later
// The console's main routine in-process, with a stand-in engine that records its calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "console/console_hooks.h"
#include "console/console_log.h"
#include "console/console_main.h"
#include "console/control_handler.h"
#include "engine/front_end.h"
#include "engine/hooks.h"
#include "engine/text.h"
#include "tests/console/console_fixtures.h"

namespace {

using consoletest::CapturedConsole;
using consoletest::FileExists;
using consoletest::ReadFile;
using consoletest::TempDir;
using consoletest::WriteFile;

// The usage text as the user sees it, kept apart from the program's own copy.
const char* const ExpectedUsage = R"(
VantreloCmd.exe [-a N] [-s N] [-d N] [-l "filename"] [items]

-a N     Select an action to perform. The number N is a value from 1 to 4,
         default is 3:
         1 = Analyze only, do not defragment and do not optimize.
         2 = Analyze and defragment, do not optimize.
         3 = Analyze, defragment, and fast optimization (default).
         4 = Analyze, defragment, and full optimization.
-s N     Slow down to N percent (1...100) of normal speed. Default is 100.
-d N     Select a debug level, controlling the messages that will be written
         to the logfile. The number N is a value from 0 to 5, default is 1:
         0 = Fatal errors.
         1 = Warning messages [default].
         2 = General progress messages.
         3 = Detailed progress messages.
         4 = Detailed file information.
         5 = Detailed gap-finding messages.
-l "filename"
         Specify a filename for the logfile. Default is "defrag.log" and
         "windefrag.log". Specify empty string "" (two double-quotes) to
         disable the logfile.
items    The items to be defragmented, the path to a file, directory, disk,
         mountpoint, or volume, including removable media such as floppies,
         USB disks, memory sticks, and other volumes that behave like a
         harddisk. Wildcards '*' and '?' are allowed to select a set of
         files. If the item contains a space then it must be enclosed in
         double-quotes. Some examples: "C:", "D:\MySQL\Data", "F:\*.log"
)";

// The raw string opens with a line feed, so the expected text begins with an empty line, and the
// comparison includes it.
TEST(UsageText, ReadsExactly) { EXPECT_EQ(std::string(UsageText), ExpectedUsage); }

// What one engine call received, together with the debug level and log name in force at that
// moment. Recording those two during the call shows that the options were applied before the
// engine started.
struct EngineCall {
  std::optional<std::wstring> Path;  // none for the all-disks call
  int32_t Action;
  int32_t Speed;
  int32_t Debug;
  std::string LogName;
};

std::vector<EngineCall> Calls;
// While this is set, each engine call asks for a stop, not just the first; the tests show that no
// second call follows within a run.
bool StopInFirstCall = false;

// A null path is recorded as an empty optional, which keeps the all-disks call apart from a call
// with an empty path. The line goes through Hooks(), so it reaches the console and log only if the
// main routine has installed the console's hooks.
void StandInEngine(const wchar_t* path, EngineAction action, int32_t speed) {
  Calls.push_back({path ? std::optional<std::wstring>(path) : std::nullopt, static_cast<int32_t>(action), speed,
                   DebugLevel.load(), LogFileName()});
  Hooks().LogLine("engine line");
  if (StopInFirstCall) ConsoleStop.store(2);
}

class ConsoleMainRun : public testing::Test {
 protected:
  void SetUp() override {
    Calls.clear();
    StopInFirstCall = false;
    const char* drives = getenv("VANTRELO_DRIVES");
    // The value is copied into a string before unsetenv, since the pointer from getenv may not
    // stay valid after the environment changes.
    if (drives) SavedDrives = drives;
    unsetenv("VANTRELO_DRIVES");
  }
  void TearDown() override {
    // The variable is restored only if it was set before; otherwise it stays unset, as the test
    // found it.
    if (SavedDrives) setenv("VANTRELO_DRIVES", SavedDrives->c_str(), 1);
    SetLogFileName(std::string());
  }

  int Run(const std::vector<std::string>& arguments) {
    std::vector<std::wstring> wide = {L"VantreloCmd"};
    for (const std::string& argument : arguments) wide.push_back(WideText(argument.c_str()));
    // Pointers are taken once the wide strings are complete, because a later push_back could
    // reallocate the vector and leave them dangling.
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& argument : wide) pointers.push_back(argument.c_str());
    // As with a real argv, a null pointer follows the last argument, and the count passed below
    // does not include it.
    pointers.push_back(nullptr);
    // The real check reads the machine's process list; its own tests start uniquely named copies.
    return ConsoleMain(static_cast<int>(wide.size()), pointers.data(), StandInEngine, InstanceCheckResult);
  }

  static bool PassingCheck() { return true; }
  // Prints its own message, as the test of a failed check expects just the banner and this line.
  static bool FailingCheck() {
    ConsoleReportMessage(0, nullptr, "I am already running: defrag.exe");
    return false;
  }
  // Holds the check function to pass on, not its outcome; a test replaces it before calling Run.
  InstanceCheck InstanceCheckResult = PassingCheck;

  std::optional<std::string> SavedDrives;
  TempDir Dir;
  CapturedConsole Console;
};

TEST_F(ConsoleMainRun, NoArgumentsRunEveryDiskWithTheDefaults) {
  EXPECT_EQ(Run({}), 0);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_FALSE(Calls[0].Path.has_value());
  // The engine's action is one less than the number given with -a, so the default of 3 arrives as
  // 2.
  EXPECT_EQ(Calls[0].Action, 2);
  EXPECT_EQ(Calls[0].Speed, 100);
  EXPECT_EQ(Calls[0].Debug, 1);
  EXPECT_EQ(Calls[0].LogName, "");  // this program file has no ".exe"
  const std::string out = Console.Text();
  EXPECT_EQ(out.rfind("Vantrelo v3.5\n", 0), 0u) << out;
  // Neither an item nor VANTRELO_DRIVES names a volume: one line says how.
  EXPECT_NE(out.find("VANTRELO_DRIVES"), std::string::npos) << out;
  EXPECT_EQ(ConsoleStop.load(), 2);
}

// The failed check comes before the options take effect: neither the usage text of -h nor the log
// named with -l appears, and the engine is not called.
TEST_F(ConsoleMainRun, AFailedInstanceCheckEndsWithOneBeforeAnythingElse) {
  InstanceCheckResult = FailingCheck;
  const std::string log = Dir / "x.log";
  EXPECT_EQ(Run({"-l", log, "-h", "C:"}), 1);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(Console.Text(), "Vantrelo v3.5\nI am already running: defrag.exe\n");
  EXPECT_FALSE(FileExists(log));
}

// Options placed after the first item still apply to it: "-a 1" follows "C:", yet both calls get
// action 0. The unknown -x does not take the next argument as its value, so the second item is
// kept.
TEST_F(ConsoleMainRun, ItemsRunInOrderWithOptionsReadFirst) {
  EXPECT_EQ(Run({"C:", "-a", "1", "-x", "D:\\*.log", "-s", "40", "-d", "3"}), 0);
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Path, L"C:");
  EXPECT_EQ(Calls[1].Path, L"D:\\*.log");
  for (const EngineCall& call : Calls) {
    EXPECT_EQ(call.Action, 0);
    EXPECT_EQ(call.Speed, 40);
    EXPECT_EQ(call.Debug, 3);
  }
  EXPECT_EQ(Console.Text().find("VANTRELO_DRIVES"), std::string::npos);
}

// An empty string reaches the engine as a path of its own, not as the null that stands for all
// disks.
TEST_F(ConsoleMainRun, AnEmptyItemIsAnItemAndNoAllDisksRunFollows) {
  EXPECT_EQ(Run({""}), 0);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Path, L"");
}

TEST_F(ConsoleMainRun, UnknownOptionsAreNoItems) {
  EXPECT_EQ(Run({"-x", "-o2"}), 0);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_FALSE(Calls[0].Path.has_value());
  // The action is 3 rather than the default 2, so "-o2" does have an effect here even though it is
  // not an item.
  EXPECT_EQ(Calls[0].Action, 3);
}

TEST_F(ConsoleMainRun, AStopStartsNoFurtherItem) {
  StopInFirstCall = true;
  EXPECT_EQ(Run({"C:", "D:", "E:"}), 0);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].Path, L"C:");
  StopInFirstCall = true;
  // The record is emptied so that the count below belongs to the second run alone. ConsoleStop
  // still holds a stop from the first run, and the engine is called nonetheless.
  Calls.clear();
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(Calls.size(), 1u);  // the stop came during the all-disks run itself
}

TEST_F(ConsoleMainRun, UsagePrintsTheTextAndRunsNothing) {
  // A leftover value that is not 0 makes the reset at the start of ConsoleMain visible.
  ConsoleStop.store(5);
  // The usage request wins wherever it stands, over the action and the item before it as well as
  // the option after it.
  EXPECT_EQ(Run({"-a", "1", "C:", "-h", "-q"}), 0);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(Console.Text(), std::string("Vantrelo v3.5\n") + ExpectedUsage);
  EXPECT_EQ(ConsoleStop.load(), 0);  // reset at the start; only the end of a run sets 2
  Calls.clear();
  EXPECT_EQ(Run({"/?"}), 0);
  EXPECT_TRUE(Calls.empty());
  ConsoleStop.store(0);
}

// Naming the log deletes the old file, and later lines are appended to the fresh one. The banner
// is already out by then, so it is found on the console but not in the log.
TEST_F(ConsoleMainRun, ALogNamedWithLIsClearedAndGetsEveryLineAfterItIsSet) {
  const std::string log = Dir / "x.log";
  WriteFile(log, "old run\n");
  EXPECT_EQ(Run({"-l", log, "C:"}), 0);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].LogName, log);
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("old run"), std::string::npos);
  EXPECT_EQ(text.find("Vantrelo v3.5"), std::string::npos);  // printed before the name was set
  EXPECT_NE(text.find("\tengine line\n"), std::string::npos) << text;
  EXPECT_NE(Console.Text().find("Vantrelo v3.5\n"), std::string::npos);
}

TEST_F(ConsoleMainRun, UsageGoesToANamedLogButNotWithAnEmptyName) {
  const std::string log = Dir / "usage.log";
  EXPECT_EQ(Run({"-l", log, "-h"}), 0);
  // The stamp ends with a tab and the usage text begins with a line feed, so the first log line is
  // a bare stamp and the text starts on the next.
  EXPECT_NE(ReadFile(log).find("\t\nVantreloCmd.exe [-a N]"), std::string::npos);
  EXPECT_EQ(Run({"-l", log, "-l", "", "-h"}), 0);
  EXPECT_FALSE(FileExists(log));  // deleted by the first -l, and nothing written after
}

TEST_F(ConsoleMainRun, LAsTheLastArgumentKeepsTheLogNameItHad) {
  const std::string log = Dir / "kept.log";
  EXPECT_EQ(Run({"-l", log, "C:", "-l"}), 0);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].LogName, log);
  Calls.clear();
  // The log name from the previous run is still set when this one starts. An empty name in the
  // engine call shows that ConsoleMain sets its own default again, which is empty for a program
  // name without ".exe", and that a trailing -l leaves it so.
  EXPECT_EQ(Run({"C:", "-l"}), 0);
  ASSERT_EQ(Calls.size(), 1u);
  EXPECT_EQ(Calls[0].LogName, "");
}

}  // namespace
