// SPDX-License-Identifier: GPL-2.0-or-later
// The settings key in the user's registry file: first use, reports, damage, and writers that die
// or run side by side.
#include "saver/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/posix/gui/registry_file.h"
#include "tests/saver/saver_fixture.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary, so the tests compare the exact bytes on disk. A file that cannot be opened
// gives an empty string rather than a failure.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points XDG_CONFIG_HOME at a scratch folder for each test, so the settings code reads and writes
// there and not in the user's own configuration. The base fixture is set up first and torn down
// last.
class SettingsTest : public saver_test::SaverTest {
 protected:
  void SetUp() override {
    SaverTest::SetUp();
    // The process id keeps test programs that run at the same time out of each other's folder. A
    // folder left by an earlier process with the same id is removed first.
    home_ = fs::temp_directory_path() / ("vantrelo-settings-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home_);
    SaverTest::TearDown();
  }
  fs::path File() const { return home_ / "vantrelo" / "user.reg"; }
  std::string Log() const { return ReadFile(home_ / "saver.log"); }
  // The log lies beside the "vantrelo" folder, not in it, so it can still be written when a test
  // puts a plain file in that folder's place.
  void LogTo() { Saver.LogFileName = (home_ / "saver.log").string(); }

  fs::path home_;
};

TEST_F(SettingsTest, FirstUseReadsEmptyAndLeavesTheKey) {
  DebugLevel.store(3);
  EXPECT_EQ(ReadSetting(L"LastRun"), L"");
  EXPECT_EQ(Saver.StatusLines[5],
            "Getting key \"Control Panel\\Screen Saver.Vantrelo\\LastRun\": [2] The system cannot find the file "
            "specified.");
  // The read itself created the file: header and key are there, but no value was added for the
  // name that was asked for.
  EXPECT_EQ(ReadFile(File()), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Control Panel\\Screen Saver.Vantrelo]\n");
}

TEST_F(SettingsTest, ValuesRoundTripThroughAFileAUserCanReadAndEdit) {
  DebugLevel.store(3);
  LogTo();
  // Quotes, backslashes and a non-ASCII letter each need care on the way to disk: the file escapes
  // the first two and holds the letter as UTF-8. The final backslash stands right before the
  // closing quote, where a missed escape would swallow that quote.
  const std::wstring commandLine = L"-a 3 -l \"C:\\Logs\\run \u00e9.log\" D:\\";
  WriteSetting(L"CommandLine", commandLine);
  EXPECT_EQ(Saver.StatusLines[5],
            "Write \"Control Panel\\Screen Saver.Vantrelo\\CommandLine\" = \"-a 3 -l \"C:\\Logs\\run \xc3\xa9.log\" "
            "D:\\\"");
  EXPECT_EQ(ReadSetting(L"commandline"), commandLine) << "names compare without regard to case";
  EXPECT_NE(ReadFile(File()).find("\"CommandLine\"=\"-a 3 -l \\\"C:\\\\Logs\\\\run \xc3\xa9.log\\\" D:\\\\\"\n"),
            std::string::npos);
  // A script writes the file: the next read sees it, nothing is cached.
  std::ofstream(File()) << "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Control Panel\\Screen Saver.Vantrelo]\r\n"
                           "\"HoursToWait\"=\"4\"\r\n";
  EXPECT_EQ(ReadSetting(L"HoursToWait"), L"4");
  // The script replaced the whole file, so the value written earlier is gone.
  EXPECT_EQ(ReadSetting(L"CommandLine"), L"");
  const std::string log = Log();
  EXPECT_NE(log.find("\tRead \"Control Panel\\Screen Saver.Vantrelo\\HoursToWait\" = \"4\"\n"), std::string::npos);
}

TEST_F(SettingsTest, FailedWriteIsReportedWithBothTexts) {
  DebugLevel.store(3);
  fs::remove_all(home_ / "vantrelo");
  // With a plain file where the folder belongs, user.reg can be neither created nor opened below
  // it.
  std::ofstream(home_ / "vantrelo") << "a file where the settings folder should be";
  LogTo();
  WriteSetting(L"LastRun", L"12");
  const std::string log = Log();
  const size_t failure = log.find(
      "\tWriting key \"Control Panel\\Screen Saver.Vantrelo\\LastRun\": [3] The system cannot find the path "
      "specified.\n");
  const size_t write = log.find("\tWrite \"Control Panel\\Screen Saver.Vantrelo\\LastRun\" = \"12\"\n");
  ASSERT_NE(failure, std::string::npos) << log;
  ASSERT_NE(write, std::string::npos) << log;
  // The write is logged even though it failed, and the reason must come before it.
  EXPECT_LT(failure, write);
}

TEST_F(SettingsTest, DamagedFileIsKeptAsideNotLost) {
  DebugLevel.store(3);
  fs::create_directories(File().parent_path());
  // The text breaks off inside a value name, before its closing quote.
  const std::string damaged = "REGEDIT4\n[HKEY_CURRENT_USER\\Control Panel\\Screen Saver.Vantrelo]\n\"Last";
  std::ofstream(File()) << damaged;
  EXPECT_EQ(ReadSetting(L"HoursToWait"), L"");
  EXPECT_NE(Saver.StatusLines[5].find("[1009] The configuration registry database is corrupt."), std::string::npos)
      << Saver.StatusLines[5];
  EXPECT_EQ(ReadFile(File().string() + ".damaged-1"), damaged);
  WriteSetting(L"HoursToWait", L"2");
  EXPECT_EQ(ReadSetting(L"HoursToWait"), L"2");
  // The write after the damage starts a new file and must leave the copy set aside byte for byte
  // as it was.
  EXPECT_EQ(ReadFile(File().string() + ".damaged-1"), damaged);
}

TEST_F(SettingsTest, WriterKilledAtAnyInstantLeavesAWholeFile) {
  // Written before any child starts, so each round can check that an older value outlives the
  // killed writer.
  WriteSetting(L"Other", L"kept");
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop; only SIGKILL ends it. Lengths run from 300 to 499
      // characters, so successive files differ in size.
      for (int k = 0;; ++k) WriteSetting(L"CommandLine", std::wstring(300 + k % 200, L'x'));
    }
    // The wait grows from 2 ms in round 0 to 15.3 ms in round 19, which spreads the kills over
    // different points of a write.
    usleep(static_cast<useconds_t>(2000 + round * 700));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    posix::registry::Keys keys;
    ASSERT_TRUE(posix::registry::ParseRegistryText(ReadFile(File()), &keys)) << "round " << round;
    EXPECT_EQ(ReadSetting(L"Other"), L"kept");
  }
}

TEST_F(SettingsTest, TwoProcessesWritingSideBySideKeepBothValues) {
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    ASSERT_GE(children[k], 0);
    // Each child writes only its own name, yet both names share one file. A writer that put back a
    // stale copy of it could undo the other's last value. The final numbers are 0 * 1000 + 39 and
    // 1 * 1000 + 39.
    if (children[k] == 0) {
      const wchar_t* name = k == 0 ? L"CommandLine" : L"AlternateScreenSaver";
      for (int n = 0; n < 40; ++n) WriteSetting(name, std::to_wstring(k * 1000 + n));
      // Leaves at once, without running the parent's exit handlers or fixture teardown. Otherwise
      // the child would carry on with the rest of the test and delete the shared folder.
      _exit(0);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(ReadSetting(L"CommandLine"), L"39");
  EXPECT_EQ(ReadSetting(L"AlternateScreenSaver"), L"1039");
}

}  // namespace
