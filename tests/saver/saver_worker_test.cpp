// SPDX-License-Identifier: GPL-2.0-or-later
// The worker's decisions, on a fake clock, a fake engine and the real settings file.
#include "saver/saver_worker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "saver/saver_host.h"
#include "saver/saver_library.h"
#include "saver/settings.h"
#include "tests/saver/saver_fixture.h"

namespace {

namespace fs = std::filesystem;
using saver_test::FakeNowMs;

// Calls SaverWorker directly, as a plain function, and checks what it decides from the stored
// settings. The settings go to a folder of the test's own through XDG_CONFIG_HOME, the time is the
// fixture's fake clock, and SaverWorkerCalls puts in fakes that record engine runs in Calls and
// alternate starts in Started. When a run is due the worker calls the engine for each item and
// then writes LastRun; after that, or at once when none is due, it turns to the alternate. The
// last two tests use the real ReplaceProcessWith.
struct EngineCall {
  std::wstring Path;  // "(all)" for no path
  int32_t Action;
  int32_t Speed;
  bool operator==(const EngineCall&) const = default;
};

std::vector<EngineCall> Calls;
std::wstring CloseDuring;  // the item during which the user closes the saver
std::vector<std::wstring> Started;

void FakeRunEngine(const wchar_t* path, EngineAction action, int32_t speed) {
  Calls.push_back({path != nullptr ? path : L"(all)", static_cast<int32_t>(action), speed});
  // The call is recorded first, so the item during which the saver is closed still shows in Calls.
  // 2 is also the value that WM_DESTROY leaves in SaverClosing.
  if (path != nullptr && CloseDuring == path) SaverClosing.store(2);
}

// Answers as a failed start does, because a replacement that succeeds never returns to the worker.
std::string FakeReplace(const std::wstring& path) {
  Started.push_back(path);
  return "No such file or directory";
}

const SaverWorkerCalls Fakes = {FakeRunEngine, FakeReplace};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SaverWorkerTest : public saver_test::SaverTest {
 protected:
  void SetUp() override {
    SaverTest::SetUp();
    RunState.store(RunStateIdle);
    // The process id keeps test programs that run at the same time apart; what an earlier process
    // with the same id left is removed first.
    home_ = fs::temp_directory_path() / ("vantrelo-worker-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    unsetenv("VANTRELO_DRIVES");
    SetSaverWorkerCalls(&Fakes);
    Calls.clear();
    Started.clear();
    CloseDuring.clear();
    SaverClosing.store(0);
    fChildPreview = FALSE;
    // The long and the short name of this program; the alternate is compared with both.
    Saver.ModuleLongPath = L"C:\\Windows\\system32\\VantreloSaver.scr";
    Saver.ModuleShortPath = L"C:\\WINDOWS\\system32\\VANTRE~1.SCR";
  }
  void TearDown() override {
    SetSaverWorkerCalls(nullptr);
    fChildPreview = FALSE;
    SaverClosing.store(0);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
    SaverTest::TearDown();
  }
  // The clock counts milliseconds and the settings seconds: 1'700'000'000'000 becomes 1700000000.
  static int64_t Now() { return FakeNowMs / 1000; }
  static std::wstring Seconds(int64_t value) { return std::to_wstring(value); }

  fs::path home_;
};

// The age must be greater than the wait, not equal to it: 6 hours are 21600 seconds, so 21600 does
// not run and 21601 does. Hours that are missing, "0" or no number all act as 1 hour, with the
// limit at 3600. A missing LastRun makes a run due.
TEST_F(SaverWorkerTest, RunIsDueOnlyWhenTheLastRunIsOlderThanTheWait) {
  const struct {
    const wchar_t* Hours;  // null: missing
    int64_t Age;           // seconds since LastRun; -1: LastRun missing
    bool Runs;
  } cases[] = {
      {L"0", 3600, false}, {L"0", 3601, true},  {nullptr, 3600, false},  {nullptr, 3601, true},
      {L"x", 3600, false}, {L"x", 3601, true},  {L"6", 6 * 3600, false}, {L"6", 6 * 3600 + 1, true},
      {L"1", -1, true},    {L"6", Now(), true},  // LastRun "0", as the configure dialog writes it
  };
  for (const auto& test : cases) {
    // Removes the settings of the case before, so that a null Hours and an Age of -1 really mean a
    // missing value.
    fs::remove_all(home_ / "vantrelo");
    if (test.Hours != nullptr) WriteSetting(L"HoursToWait", test.Hours);
    if (test.Age >= 0) WriteSetting(L"LastRun", Seconds(Now() - test.Age));
    Calls.clear();
    SaverWorker(nullptr);
    EXPECT_EQ(!Calls.empty(), test.Runs) << (test.Hours ? "hours set" : "hours missing") << ", age " << test.Age;
    const std::wstring lastRun = ReadSetting(L"LastRun");
    // The cases that do not run have ages of 3600 or more, so a LastRun left alone cannot equal
    // the present time by chance.
    EXPECT_EQ(lastRun == Seconds(Now()), test.Runs) << "LastRun is written after a run, and only then";
  }
}

// "-a" passes its number less one, so "-a 1" gives action 0 and "-a 9" gives 8; with no option the
// action is 2 and the speed 100. "-o" gives 1 and "-o2" gives 3. An option at the end without its
// value counts as 0, as "-s" shows. With no item, or only an empty one, the engine runs once with
// a null path, recorded as "(all)".
TEST_F(SaverWorkerTest, CommandLineChoosesTheItemsActionSpeedLevelAndLog) {
  const std::string log = (home_ / "run.log").string();
  const struct {
    std::wstring CommandLine;
    std::vector<EngineCall> Expected;
    int32_t Level;
  } cases[] = {
      {L"", {{L"(all)", 2, 100}}, 1},
      {L"-a 1 C:", {{L"C:", 0, 100}}, 1},
      {L"-o2", {{L"(all)", 3, 100}}, 1},
      {L"-o", {{L"(all)", 1, 100}}, 1},
      {L"-a 3 -l \"\"", {{L"(all)", 2, 100}}, 1},
      {L"-s 50 D: E:", {{L"D:", 2, 50}, {L"E:", 2, 50}}, 1},
      {L"-a -o", {{L"(all)", 0, 100}}, 1},  // "-o" is the value of "-a"
      {L"-A 1", {{L"1", 2, 100}}, 1},       // not an option: "-A" skipped, "1" is an item
      {L"-d 4 \"C:\\My Dir\\*.txt\" -s", {{L"C:\\My Dir\\*.txt", 2, 0}}, 4},
      {L"-l \"" + std::wstring(log.begin(), log.end()) + L"\" -a 9 \"\"", {{L"(all)", 8, 100}}, 1},
  };
  for (const auto& test : cases) {
    // The run of the case before has set LastRun to the present, so without this only the first
    // case would run.
    WriteSetting(L"LastRun", L"0");
    WriteSetting(L"CommandLine", test.CommandLine);
    Calls.clear();
    DebugLevel.store(1);
    const std::string before = (home_ / "before.log").string();
    // A name that no case uses shows whether the worker left the log name alone, emptied it or
    // replaced it.
    Saver.LogFileName = before;
    SaverWorker(nullptr);
    EXPECT_EQ(Calls, test.Expected) << "CommandLine of " << test.CommandLine.size() << " units";
    EXPECT_EQ(DebugLevel.load(), test.Level);
    const bool namesLog = test.CommandLine.find(L"-l") != std::wstring::npos;
    if (namesLog) {
      const bool emptyName = test.CommandLine.find(L"-l \"\"") != std::wstring::npos;
      EXPECT_EQ(Saver.LogFileName, emptyName ? "" : log);
    } else {
      EXPECT_EQ(Saver.LogFileName, before);
    }
  }
}

// Closing during "D:" must keep "E:" from running. LastRun was never written, so the run is due at
// the start, and it must still be missing at the end so that the broken-off run is due again next
// time.
TEST_F(SaverWorkerTest, CloseDuringAnItemEndsTheRunWithoutLastRunOrAlternate) {
  WriteSetting(L"CommandLine", L"-s 50 D: E:");
  WriteSetting(L"AlternateScreenSaver", L"C:\\Other.scr");
  CloseDuring = L"D:";
  SaverWorker(nullptr);
  EXPECT_EQ(Calls, (std::vector<EngineCall>{{L"D:", 2, 50}}));
  EXPECT_EQ(ReadSetting(L"LastRun"), L"");
  EXPECT_TRUE(Started.empty());
}

TEST_F(SaverWorkerTest, PreviewRunsButNeitherRecordsTheRunNorStartsTheAlternate) {
  fChildPreview = TRUE;
  WriteSetting(L"AlternateScreenSaver", L"C:\\Other.scr");
  SaverWorker(nullptr);
  EXPECT_EQ(Calls.size(), 1u);
  EXPECT_EQ(ReadSetting(L"LastRun"), L"");
  EXPECT_TRUE(Started.empty());
}

// The comparison ignores case and covers both names from SetUp: the second case is the short path
// and the third the long one. Without it the saver would start itself again and again.
TEST_F(SaverWorkerTest, AlternateIsStartedAfterTheRunButNeverThisProgram) {
  const struct {
    std::wstring Alternate;
    bool Started;
  } cases[] = {
      {L"", false},
      {L"c:\\windows\\SYSTEM32\\vantre~1.scr", false},
      {L"C:\\WINDOWS\\system32\\vantreloSAVER.SCR", false},
      {L"C:\\Program Files\\Other.scr", true},
  };
  for (const auto& test : cases) {
    WriteSetting(L"LastRun", Seconds(Now()));  // no run is due: straight to the alternate
    WriteSetting(L"AlternateScreenSaver", test.Alternate);
    Started.clear();
    SaverWorker(nullptr);
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(Started.size(), test.Started ? 1u : 0u);
    if (test.Started) {
      EXPECT_EQ(Started[0], test.Alternate);
    }
  }
}

TEST_F(SaverWorkerTest, MissingAlternateIsLoggedWithTheErrorTextAndTheWindowStaysBlack) {
  SetSaverWorkerCalls(nullptr);
  // The real start is tried inside the test program itself. That works only because the file does
  // not exist; a start that succeeded would replace the test program.
  const SaverWorkerCalls realStart = {FakeRunEngine, ReplaceProcessWith};
  SetSaverWorkerCalls(&realStart);
  const std::string missing = (home_ / "no such saver.scr").string();
  WriteSetting(L"AlternateScreenSaver", std::wstring(missing.begin(), missing.end()));
  WriteSetting(L"CommandLine", L"-l \"" + std::wstring(home_.wstring()) + L"/run.log\" C:");
  SaverWorker(nullptr);
  const std::string log = ReadFile(home_ / "run.log");
  EXPECT_NE(log.find("\tStarting alternate screensaver: " + missing + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tError starting alternate screensaver: No such file or directory\n"), std::string::npos) << log;
  EXPECT_EQ(RunState.load(), RunStateIdle);
}

TEST_F(SaverWorkerTest, AlternateWithBlanksInItsPathStartsThatProgramWithSlashS) {
  const fs::path folder = home_ / "Program Files";
  fs::create_directories(folder);
  const fs::path record = home_ / "record.txt";
  // Writes a shell script that appends its name, the number of its arguments and the first one to
  // the record, so one argument "/s" gives "other 1:/s".
  auto script = [&](const fs::path& path, const std::string& name) {
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $#:$1\" >> '" << record.string() << "'\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  // A path split at its blank would start this file, with "Files/Other.scr" as an argument.
  script(home_ / "Program", "decoy");
  script(folder / "Other.scr", "other");
  // A successful start replaces the calling process, so it happens in a child. _exit(99) is
  // reached only when the start returned, that is failed, and it leaves without running the exit
  // handlers copied from the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplaceProcessWith((folder / "Other.scr").wstring());
    _exit(99);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The whole record is compared, so a line from the decoy or a second start would fail here too.
  EXPECT_EQ(ReadFile(record), "other 1:/s\n");
}

}  // namespace
