// VantreloCmd started as a user starts it: usage, exit statuses, log files, arguments as bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "console/console_main.h"
#include "tests/console/console_fixtures.h"

namespace {

using consoletest::FileExists;
using consoletest::NamedSleeper;
using consoletest::ProgramOptions;
using consoletest::ProgramResult;
using consoletest::ReadFile;
using consoletest::RunProgram;
using consoletest::TempDir;
using consoletest::WriteFile;

const std::string Banner = "Vantrelo v3.5\n";

ProgramOptions WithoutDrives() {
  ProgramOptions options;
  options.Unset = {"VANTRELO_DRIVES"};
  return options;
}

TEST(Program, UsageIsPrintedExactlyAndEndsWithZero) {
  for (const char* option : {"-h", "/?"}) {
    const ProgramResult result = RunProgram({VANTRELO_CMD, option}, WithoutDrives());
    EXPECT_EQ(result.ExitCode, 0) << option;
    EXPECT_EQ(result.Output, Banner + UsageText) << option;
  }
}

TEST(Program, OnPosixThereIsNoDefaultLog) {
  TempDir dir;
  ProgramOptions options = WithoutDrives();
  options.WorkingDirectory = dir.Path();
  EXPECT_EQ(RunProgram({VANTRELO_CMD, "-h"}, options).ExitCode, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(Program, AProgramFileWithExeInItsPathLogsBesideIt) {
  TempDir dir;
  // The first ".exe" of the path counts, whatever follows it.
  std::filesystem::create_directories(dir / "tools.exe");
  const struct {
    std::string Program;
    std::string Log;
  } cases[] = {{dir / "VantreloCmd.exe", dir / "VantreloCmd.log"}, {dir / "tools.exe/VantreloCmd", dir / "tools.log"}};
  for (const auto& c : cases) {
    std::filesystem::copy_file(VANTRELO_CMD, c.Program);
    std::filesystem::permissions(c.Program, std::filesystem::perms::owner_all);
    WriteFile(c.Log, "an old run\n");
    EXPECT_EQ(RunProgram({c.Program, "-h"}, WithoutDrives()).ExitCode, 0);
    const std::string text = ReadFile(c.Log);
    EXPECT_EQ(text.find("an old run"), std::string::npos) << c.Log;
    EXPECT_NE(text.find("\t\nVantreloCmd.exe [-a N]"), std::string::npos) << c.Log;
    // -l "" after the default log was deleted leaves none.
    EXPECT_EQ(RunProgram({c.Program, "-l", "", "-h"}, WithoutDrives()).ExitCode, 0);
    EXPECT_FALSE(FileExists(c.Log));
  }
}

TEST(Program, LogNamesAreUsedByteForByte) {
  TempDir dir;
  for (const std::string& name : {std::string("caf\xC3\xA9 \xF0\x9F\x93\x9D.log"), std::string("raw\xFF\xFE.log")}) {
    const std::string log = dir / name;
    const ProgramResult result = RunProgram({VANTRELO_CMD, "-l", log, "-h"}, WithoutDrives());
    EXPECT_EQ(result.ExitCode, 0);
    ASSERT_TRUE(FileExists(log)) << name;
    EXPECT_NE(ReadFile(log).find("VantreloCmd.exe [-a N]"), std::string::npos);
  }
}

TEST(Program, ALogThatCannotBeOpenedLeavesTheConsoleOutput) {
  TempDir dir;
  const ProgramResult result = RunProgram({VANTRELO_CMD, "-l", dir / "no/such/folder/x.log", "-h"}, WithoutDrives());
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, Banner + UsageText);
}

TEST(Program, AnotherDefragmenterMakesItEndWithOne) {
  TempDir dir;
  for (const std::string& name :
       {std::string("defrag.exe"), std::string("WINDEFRAG.EXE"), std::string("VantreloCmd")}) {
    NamedSleeper other(dir, name);
    const ProgramResult result = RunProgram({VANTRELO_CMD, "-h"}, WithoutDrives());
    EXPECT_EQ(result.ExitCode, 1) << name;
    EXPECT_EQ(result.Output, Banner + "I am already running: " + name + "\n");
  }
}

TEST(Program, DrivesThatCannotBeSetUpEndWithTwoButUsageStillWorks) {
  TempDir dir;
  ProgramOptions options;
  options.Environment = {"VANTRELO_DRIVES=C=" + (dir / "missing.img")};
  const ProgramResult result = RunProgram({VANTRELO_CMD, "-a", "1", "C:"}, options);
  EXPECT_EQ(result.ExitCode, 2) << result.Output;
  EXPECT_NE(result.Output.find("missing.img"), std::string::npos) << result.Output;
  EXPECT_EQ(RunProgram({VANTRELO_CMD, "-h"}, options).ExitCode, 0);
}

TEST(Program, AnItemThatNamesNothingIsReportedAndTheStatusStaysZero) {
  TempDir dir;
  ProgramOptions options = WithoutDrives();
  options.WorkingDirectory = dir.Path();
  const ProgramResult result = RunProgram({VANTRELO_CMD, "-a", "1", "Q:\\nothing"}, options);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(result.Output.rfind(Banner, 0), 0u);
}

}  // namespace
