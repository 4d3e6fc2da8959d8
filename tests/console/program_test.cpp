// SPDX-License-Identifier: GPL-2.0-or-later
// VantreloCmd started as a user starts it: usage, exit statuses, log files, arguments as bytes,
// and refusing to run beside another defragmenter. Each test runs its own copy of the program
// under a name of its own, so that other programs on the machine cannot meet its instance check.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
using consoletest::RunningProgram;
using consoletest::RunProgram;
using consoletest::TempDir;
using consoletest::WriteFile;

const std::string Banner = "Vantrelo v3.5\n";

class Program : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Dir / "bin");
    Name = "VantreloCmd-" + std::to_string(getpid());
    Cmd = Copy(Dir / ("bin/" + Name));
  }

  static std::string Copy(const std::string& path) {
    std::filesystem::copy_file(VANTRELO_FIXTURE_CMD, path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  static ProgramOptions WithoutDrives() {
    ProgramOptions options;
    options.Unset = {"VANTRELO_DRIVES"};
    return options;
  }

  ProgramResult Run(const std::vector<std::string>& arguments, const ProgramOptions& options = WithoutDrives()) {
    std::vector<std::string> argv = {Cmd};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, options);
  }

  TempDir Dir;
  std::string Name;
  std::string Cmd;
};

TEST_F(Program, UsageIsPrintedExactlyAndEndsWithZero) {
  for (const char* option : {"-h", "/?"}) {
    const ProgramResult result = Run({option});
    EXPECT_EQ(result.ExitCode, 0) << option;
    EXPECT_EQ(result.Output, Banner + UsageText) << option;
  }
}

TEST_F(Program, OnPosixThereIsNoDefaultLog) {
  ProgramOptions options = WithoutDrives();
  std::filesystem::create_directories(Dir / "cwd");
  options.WorkingDirectory = Dir / "cwd";
  EXPECT_EQ(Run({"-h"}, options).ExitCode, 0);
  EXPECT_TRUE(std::filesystem::is_empty(Dir / "cwd"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir / "bin"), {}), 1);
}

TEST_F(Program, AProgramFileWithExeInItsPathLogsBesideIt) {
  // The first ".exe" of the path counts, whatever follows it.
  std::filesystem::create_directories(Dir / "tools.exe");
  const struct {
    std::string Program;
    std::string Log;
  } cases[] = {{Dir / (Name + ".exe"), Dir / (Name + ".log")}, {Dir / ("tools.exe/" + Name), Dir / "tools.log"}};
  for (const auto& c : cases) {
    Cmd = Copy(c.Program);
    WriteFile(c.Log, "an old run\n");
    EXPECT_EQ(Run({"-h"}).ExitCode, 0);
    const std::string text = ReadFile(c.Log);
    EXPECT_EQ(text.find("an old run"), std::string::npos) << c.Log;
    EXPECT_NE(text.find("\t\nVantreloCmd.exe [-a N]"), std::string::npos) << c.Log;
    // -l "" after the default log was deleted leaves none.
    EXPECT_EQ(Run({"-l", "", "-h"}).ExitCode, 0);
    EXPECT_FALSE(FileExists(c.Log));
  }
}

TEST_F(Program, LogNamesAreUsedByteForByte) {
  for (const std::string& name : {std::string("caf\xC3\xA9 \xF0\x9F\x93\x9D.log"), std::string("raw\xFF\xFE.log")}) {
    const std::string log = Dir / name;
    const ProgramResult result = Run({"-l", log, "-h"});
    EXPECT_EQ(result.ExitCode, 0);
    ASSERT_TRUE(FileExists(log)) << name;
    EXPECT_NE(ReadFile(log).find("VantreloCmd.exe [-a N]"), std::string::npos);
  }
}

TEST_F(Program, ALogThatCannotBeOpenedLeavesTheConsoleOutput) {
  ProgramOptions options = WithoutDrives();
  options.ErrorFile = Dir / "stderr.txt";  // where one line says that the log cannot be opened
  const ProgramResult result = Run({"-l", Dir / "no/such/folder/x.log", "-h"}, options);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, Banner + UsageText);
}

TEST_F(Program, RunsBesideProgramsThatOnlyLookLikeADefragmenter) {
  NamedSleeper other(Dir, "defrag");
  NamedSleeper other2(Dir, "xdefrag.exe");
  NamedSleeper other3(Dir, Name + ".exe");
  const ProgramResult result = Run({"-h"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, Banner + UsageText);
}

TEST_F(Program, AnotherDefragmenterOrASecondCopyMakesItEndWithOne) {
  for (const std::string& name : {std::string("defrag.exe"), std::string("WINDEFRAG.EXE"), Name}) {
    const std::string log = Dir / "x.log";
    {
      NamedSleeper other(Dir, name);
      const ProgramResult result = Run({"-l", log, "-h"});
      EXPECT_EQ(result.ExitCode, 1) << name;
      EXPECT_EQ(result.Output, Banner + "I am already running: " + name + "\n");
      EXPECT_FALSE(FileExists(log));  // the check comes before the options
    }
    EXPECT_EQ(Run({"-h"}).ExitCode, 0) << name;  // gone again
  }
}

// The tests run in an instance scope of their own (tests/instance_scope.cpp). A user's run has none
// and meets every copy; a scoped run meets only what was started in its scope.
TEST_F(Program, OnlyATestScopeNarrowsTheInstanceCheck) {
  ProgramOptions unscoped = WithoutDrives();
  unscoped.Unset.push_back("VANTRELO_TEST_INSTANCE_SCOPE");
  {
    NamedSleeper scopedCopy(Dir, Name);
    const ProgramResult result = Run({"-h"}, unscoped);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Output, Banner + "I am already running: " + Name + "\n");
  }
  {
    NamedSleeper outsideCopy(Dir, Name, unscoped);
    EXPECT_EQ(Run({"-h"}).ExitCode, 0);
    const ProgramResult result = Run({"-h"}, unscoped);
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Output, Banner + "I am already running: " + Name + "\n");
  }
}

TEST_F(Program, DrivesThatCannotBeSetUpEndWithTwoButUsageStillWorks) {
  ProgramOptions options;
  options.Environment = {"VANTRELO_DRIVES=C=" + (Dir / "missing.img")};
  const ProgramResult result = Run({"-a", "1", "C:"}, options);
  EXPECT_EQ(result.ExitCode, 2) << result.Output;
  EXPECT_NE(result.Output.find("missing.img"), std::string::npos) << result.Output;
  EXPECT_EQ(Run({"-h"}, options).ExitCode, 0);
}

// Without drives and items a run says how to name a volume and ends: no drive is no failure.
TEST_F(Program, WithoutDrivesOrItemsItShowsTheHintAndFinishes) {
  ProgramOptions options = WithoutDrives();
  options.WorkingDirectory = Dir.Path();
  const ProgramResult result = Run({"-a", "1"}, options);
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Output, Banner +
                               "No volume named: give a FAT image or block device as an item (VantreloCmd disk.img) or "
                               "define drives with VANTRELO_DRIVES (see README.md).\nFinished.\n");
}

TEST_F(Program, AnItemThatNamesNothingIsReportedAndTheStatusStaysZero) {
  ProgramOptions options = WithoutDrives();
  options.WorkingDirectory = Dir.Path();
  const ProgramResult result = Run({"-a", "1", "Q:\\nothing"}, options);
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(result.Output.rfind(Banner, 0), 0u);
  EXPECT_GT(result.Output.size(), Banner.size());  // something says why nothing was done
}

TEST_F(Program, AnImageWhoseNameIsNoUtf8IsFoundAndNamedByItsOwnBytes) {
  const std::string image = Dir / "d\xFFisk \xC3\xA9.img";
  const ProgramResult made = RunProgram({"/bin/sh", "-c", "mkfs.fat -C \"$0\" 2048 >/dev/null", image});
  if (made.ExitCode != 0) GTEST_SKIP() << "mkfs.fat is not installed: " << made.Output;
  const ProgramResult result = Run({"-a", "1", image});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_NE(result.Output.find("Mounted '" + image + "' as C:\n"), std::string::npos) << result.Output;
  EXPECT_NE(result.Output.find("\nFinished.\n"), std::string::npos) << result.Output;
}

// 512 bytes that start like a volume or a partitioned disk.
std::string SectorWith(size_t at, const std::string& bytes) {
  std::string sector(512, '\0');
  sector.replace(at, bytes.size(), bytes);
  sector[510] = '\x55';
  sector[511] = '\xAA';
  return sector;
}

// -l deletes the file it names at once: a name that is a volume source of the run, or any file
// that holds a file system, is refused like a disk, and the file is left as it was.
TEST_F(Program, ALogNameThatHoldsAVolumeIsRefusedAndLeftAlone) {
  const std::string image = Dir / "fat.img";
  const ProgramResult made = RunProgram({"/bin/sh", "-c", "mkfs.fat -C \"$0\" 2048 >/dev/null", image});
  if (made.ExitCode != 0) GTEST_SKIP() << "mkfs.fat is not installed: " << made.Output;
  const std::string fixture = Dir / "c.txt";
  WriteFile(fixture, "volume clusters=1000\nfile \\a.bin extents=100+5\n");
  std::filesystem::create_hard_link(image, Dir / "other-name.img");
  WriteFile(Dir / "exfat.img", SectorWith(3, "EXFAT   "));
  WriteFile(Dir / "ntfs.img", SectorWith(3, "NTFS    "));
  WriteFile(Dir / "mbr.img", SectorWith(446 + 4, "\x0C"));
  const std::string source = "names a volume source of this run: no log file is written.\n";
  const std::string holds = "names a file that holds a file system: no log file is written.\n";
  const struct {
    std::string Drives;  // empty: no VANTRELO_DRIVES
    std::string Log;
    std::string Item;
    std::string Refusal;
  } cases[] = {
      {"", image, image, source},
      {"", Dir / "other-name.img", image + ":/", source},
      {"C=" + image, image, "C:", source},
      {"C=" + image + ",ro", Dir / "other-name.img", "C:", source},
      {"C=memory:" + fixture, fixture, "C:", source},
      {"C=memory:" + fixture, image, "C:", holds},
      {"C=memory:" + fixture, Dir / "exfat.img", "C:", holds},
      {"C=memory:" + fixture, Dir / "ntfs.img", "C:", holds},
      {"C=memory:" + fixture, Dir / "mbr.img", "C:", holds},
  };
  for (const auto& c : cases) {
    const std::string before = ReadFile(c.Log);
    ProgramOptions options = WithoutDrives();
    if (!c.Drives.empty()) options.Environment = {"VANTRELO_DRIVES=" + c.Drives};
    const ProgramResult result = Run({"-a", "1", "-l", c.Log, c.Item}, options);
    EXPECT_EQ(result.ExitCode, 0) << c.Log << "\n" << result.Output;
    EXPECT_NE(result.Output.find(Banner + "The log file name " + c.Refusal), std::string::npos) << c.Log << "\n"
                                                                                                << result.Output;
    EXPECT_NE(result.Output.find("\nFinished.\n"), std::string::npos) << c.Log << "\n" << result.Output;
    EXPECT_EQ(ReadFile(c.Log), before) << c.Log;
  }
  // An ordinary file beside them is still deleted and becomes the log.
  const std::string log = Dir / "run.log";
  WriteFile(log, SectorWith(3, "not a volume"));
  const ProgramResult result = Run({"-a", "1", "-l", log, image});
  EXPECT_EQ(result.Output.find("no log file is written"), std::string::npos) << result.Output;
  EXPECT_NE(ReadFile(log).find("\tFinished.\n"), std::string::npos) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).find("not a volume"), std::string::npos);
}

// A slow volume of many files, so that a run is still analysing when the signal comes.
std::string SlowVolume(int files) {
  std::string text = "volume clusters=100000\ndelay 20ms\n";
  for (int i = 0; i < files; ++i) {
    text += "file \\f" + std::to_string(i) + ".bin extents=" + std::to_string(100 + 10 * i) + "+5\n";
  }
  return text;
}

// A stop ends the step, the end report follows, no further item starts; then the signal ends the
// process as it would have without a handler. Also during a throttle sleep, which at 1 % lasts
// far longer than the handler's 10 seconds.
TEST_F(Program, ATerminationRequestStopsTheRunGracefullyAndEndsByTheSignal) {
  WriteFile(Dir / "c.txt", SlowVolume(300));
  WriteFile(Dir / "d.txt", SlowVolume(3));
  std::string throttled = SlowVolume(300);
  throttled.replace(throttled.find("delay 20ms"), 10, "delay 100ms");
  WriteFile(Dir / "slow.txt", throttled);
  const std::vector<std::string> runs[] = {{"-a", "1", "C:", "D:"}, {"-a", "2", "-s", "1", "S:", "D:"}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(arguments[1]);
    ProgramOptions options;
    options.Environment = {"VANTRELO_DRIVES=C=memory:" + (Dir / "c.txt") + ";D=memory:" + (Dir / "d.txt") +
                           ";S=memory:" + (Dir / "slow.txt")};
    std::vector<std::string> argv = {Cmd};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunningProgram run(argv, options);  // standard input is a pipe
    ASSERT_TRUE(run.WaitForOutput("Step 1: Analyze", 30));
    usleep(300000);
    const auto signalled = std::chrono::steady_clock::now();
    const ProgramResult result = run.SignalAndWait(SIGTERM, 15);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
    EXPECT_EQ(result.Signal, SIGTERM) << result.ExitCode << "\n" << result.Output;
    EXPECT_NE(result.Output.find("\nFinished.\n"), std::string::npos) << result.Output;
    EXPECT_NE(result.Output.find("- Biggest gap:"), std::string::npos) << result.Output;
    EXPECT_EQ(result.Output.find("'D:'"), std::string::npos) << result.Output;
    const std::string files = "- Number of files analyzed: ";
    const size_t at = result.Output.find(files);
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::stoi(result.Output.substr(at + files.size())), 300);  // it stopped early
  }
}

TEST_F(Program, CtrlCWithoutATerminalEndsAtOnceAsItsDefaultAction) {
  WriteFile(Dir / "c.txt", SlowVolume(300));
  ProgramOptions options;
  options.Environment = {"VANTRELO_DRIVES=C=memory:" + (Dir / "c.txt")};
  RunningProgram run({Cmd, "-a", "1", "C:"}, options);
  ASSERT_TRUE(run.WaitForOutput("Step 1: Analyze", 30));
  const ProgramResult result = run.SignalAndWait(SIGINT, 15);
  EXPECT_EQ(result.Signal, SIGINT);
  EXPECT_EQ(result.Output.find("Finished."), std::string::npos) << result.Output;
}

}  // namespace
