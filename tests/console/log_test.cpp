// SPDX-License-Identifier: GPL-2.0-or-later
// The console's LogLine and the log file: line format, the -l rules, unopenable and non-ASCII logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "console/console_log.h"
#include "engine/messages.h"
#include "engine/text.h"
#include "tests/console/console_fixtures.h"

namespace {

using consoletest::CapturedConsole;
using consoletest::FileExists;
using consoletest::ReadFile;
using consoletest::TempDir;
using consoletest::WriteFile;

// Checks how a console line is printed, stamped and appended to the log file, and how a log name
// is accepted or refused. LogLineText receives its time as an argument and can be compared
// exactly; ConsoleLogLine stamps with the current time, so its output is matched through this
// pattern. The log name is process-wide: SetLogFileName just sets it, while ApplyLogArgument also
// deletes an existing file of that name and turns some names down. The fixture clears the name
// after each test, so a later one does not write into this test's folder.
const char* const StampPattern = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t";

class ConsoleLog : public testing::Test {
 protected:
  void TearDown() override { SetLogFileName(std::string()); }
  TempDir Dir;
  CapturedConsole Console;
};

// Date and time fields are padded with zeros, the year to four digits, so year 12 becomes 0012. A
// line feed is added when the text holds none: "x" and the empty text get one, "a\nb" does not.
TEST(LogLineText, StampsTheTextWithTheLocalTime) {
  SYSTEMTIME t{};
  t.wYear = 2008, t.wMonth = 3, t.wDay = 7, t.wHour = 9, t.wMinute = 5, t.wSecond = 3;
  EXPECT_EQ(LogLineText(t, "Step 1: Analyze"), "2008/03/07 09:05:03\tStep 1: Analyze\n");
  // A text with a line feed anywhere is written as it stands: only its first line is stamped.
  EXPECT_EQ(LogLineText(t, "C:\\a.txt\n  Could not open\n"), "2008/03/07 09:05:03\tC:\\a.txt\n  Could not open\n");
  EXPECT_EQ(LogLineText(t, "a\nb"), "2008/03/07 09:05:03\ta\nb");
  EXPECT_EQ(LogLineText(t, ""), "2008/03/07 09:05:03\t\n");
  t.wYear = 12, t.wMonth = 12, t.wDay = 31, t.wHour = 23, t.wMinute = 59, t.wSecond = 59;
  EXPECT_EQ(LogLineText(t, "x"), "0012/12/31 23:59:59\tx\n");
}

TEST_F(ConsoleLog, PrintsEveryLineAndAppendsItStamped) {
  const std::string log = Dir / "run.log";
  // The earlier content must survive, because setting the name directly does not clear the file
  // and lines are appended.
  WriteFile(log, "kept\n");
  SetLogFileName(log);
  ConsoleLogLine("first");
  ConsoleLogLine("C:\\a.txt\n  Could not open\n");
  ConsoleLogLine("");
  EXPECT_EQ(Console.Text(), "first\nC:\\a.txt\n  Could not open\n\n");
  // The backslash and the dot of the path are escaped once for the regex and once more for C++.
  // regex_match has to cover the whole file, so an extra or missing line fails too.
  const std::regex expected(std::string("kept\n") + StampPattern + "first\n" + StampPattern +
                            "C:\\\\a\\.txt\n  Could not open\n" + StampPattern + "\n");
  EXPECT_TRUE(std::regex_match(ReadFile(log), expected)) << ReadFile(log);
}

TEST_F(ConsoleLog, WithoutALogNameOnlyTheConsoleHasTheLine) {
  SetLogFileName(std::string());
  ConsoleLogLine("only here");
  EXPECT_EQ(Console.Text(), "only here\n");
}

// Failing to open the log must not cost the console its line, and the missing folder must not be
// created as a side effect.
TEST_F(ConsoleLog, ALogThatCannotBeOpenedIsSkippedButTheConsolePrints) {
  // A missing folder, and a folder where the file should be.
  for (const std::string& log : {Dir / "missing/run.log", Dir.Path()}) {
    SetLogFileName(log);
    ConsoleLogLine("still printed");
  }
  EXPECT_EQ(Console.Text(), "still printed\nstill printed\n");
  EXPECT_FALSE(FileExists(Dir / "missing"));
}

TEST_F(ConsoleLog, NonAsciiPathsComeOutIntactInBothPlaces) {
  // UTF-8 (with a character beyond 16 bits) and bytes that are no UTF-8 at all.
  for (const std::string& name :
       {std::string("l\xC3\xB6g \xE2\x98\x83 \xF0\x9F\x98\x80.log"), std::string("\xFF\xFE-x.log")}) {
    const std::string log = Dir / name;
    const std::wstring wide = WideText(log.c_str());
    ApplyLogArgument(wide);
    // The name goes from bytes to wide text and back inside ApplyLogArgument, and must return byte
    // for byte, even for the bytes that are not UTF-8. Otherwise a different file would be named.
    ASSERT_EQ(LogFileName(), log);
    const std::string text = NarrowText(wide.c_str()) + "\n  Moving 1 cluster from 500 to 20.\n";
    ConsoleLogLine(text.c_str());
    EXPECT_NE(Console.Text().find(text), std::string::npos);
    // Just the stamp goes through the regex. The text holds characters that a pattern would
    // interpret, such as dots, so it is looked up with find.
    EXPECT_TRUE(std::regex_search(ReadFile(log), std::regex(StampPattern))) << name;
    EXPECT_NE(ReadFile(log).find(text), std::string::npos) << name;
  }
}

TEST_F(ConsoleLog, ANamedLogIsDeletedAtOnceAndAnEmptyNameWritesNone) {
  const std::string log = Dir / "x.log";
  WriteFile(log, "old run\n");
  ApplyLogArgument(WideText(log.c_str()));
  // The old file is gone before any line is written, so a run that logs nothing leaves no stale
  // log behind.
  EXPECT_FALSE(FileExists(log));
  ConsoleLogLine("new");
  EXPECT_EQ(ReadFile(log).find("old run"), std::string::npos);
  EXPECT_NE(ReadFile(log).find("\tnew\n"), std::string::npos);

  ApplyLogArgument(L"");
  EXPECT_EQ(LogFileName(), "");
  EXPECT_TRUE(FileExists(log));  // an empty name deletes nothing
}

TEST_F(ConsoleLog, ANameThatWouldHaveToBeCutIsRefusedRatherThanDeletingAnotherFile) {
  // Cut to 259 bytes the name would be that of this other file.
  const std::string stem = Dir.Path() + "/" + std::string(259 - Dir.Path().size() - 1, 'a');
  ASSERT_EQ(stem.size(), 259u);
  WriteFile(stem, "someone else's file\n");
  ApplyLogArgument(WideText((stem + ".log").c_str()));
  EXPECT_EQ(LogFileName(), "");
  EXPECT_EQ(ReadFile(stem), "someone else's file\n");
  EXPECT_NE(Console.Text().find("no log file is written"), std::string::npos);
  // 259 bytes exactly still fit.
  ApplyLogArgument(WideText(stem.c_str()));
  EXPECT_EQ(LogFileName(), stem);
  // The accepted name is treated like any other named log, so the existing file is deleted.
  EXPECT_FALSE(FileExists(stem));
}

TEST_F(ConsoleLog, ALogNameThatIsADiskIsRefusedAndLeftAlone) {
  // Through a link, so that even a broken check could only ever remove the link.
  std::string device;
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    std::error_code error;
    // The overload with an error code gives false for an entry that cannot be examined, where the
    // other one would throw and end the test.
    if (entry.is_block_file(error)) {
      device = entry.path();
      break;
    }
  }
  if (device.empty()) GTEST_SKIP() << "no block device on this machine";
  const std::string link = Dir / "disk.log";
  std::filesystem::create_symlink(device, link);
  ApplyLogArgument(WideText(link.c_str()));
  EXPECT_EQ(LogFileName(), "");
  // The link itself must remain: a refusal comes before the deletion that an accepted name gets.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(Console.Text().find("names a disk or volume, not a file: no log file is written"), std::string::npos);
  ApplyLogArgument(WideText((Dir / "x.log").c_str()));  // an ordinary name still works
  EXPECT_EQ(LogFileName(), Dir / "x.log");
}

// The name is cut at the first ".exe" in any letter case and ".log" is put there. A folder called
// "tools.exe" is therefore cut as well, giving "C:\\tools.log". Without a match the result is
// empty, which means no log.
TEST(DefaultLogName, ReplacesTheFirstExeAndDropsTheRest) {
  const struct {
    const char* Program;
    const char* Log;
  } cases[] = {
      {"C:\\Program Files\\Vantrelo\\VantreloCmd.exe", "C:\\Program Files\\Vantrelo\\VantreloCmd.log"},
      {"C:\\tools.exe\\VantreloCmd.exe", "C:\\tools.log"},
      {"C:\\VANTRELOCMD.EXE", "C:\\VANTRELOCMD.log"},
      {"/opt/bin/VantreloCmd.eXe", "/opt/bin/VantreloCmd.log"},
      {"/usr/bin/VantreloCmd", ""},
      {"/usr/bin/VantreloCmd.ex", ""},
      {".exe", ".log"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultLogName(c.Program), c.Log) << c.Program;
}

}  // namespace
