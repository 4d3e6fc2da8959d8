// SPDX-License-Identifier: GPL-2.0-or-later
// Smoke tests of the Windows build under wine: usage, default log, single instance, a volume run.
// Skipped with a message where wine or the Windows build is missing, unless VANTRELO_REQUIRE_WINE
// is set (the full test script sets it, so that there a missing piece is a failure).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "console/console_main.h"
#include "tests/console/console_fixtures.h"

namespace {

using consoletest::FileExists;
using consoletest::ProgramOptions;
using consoletest::ProgramResult;
using consoletest::ReadFile;
using consoletest::RunningProgram;
using consoletest::RunProgram;
using consoletest::TempDir;
using consoletest::WriteFile;

std::string FindInPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string folders = path ? path : "";
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = folders.find(':', start);
    const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::string();
}

std::string WithoutCarriageReturns(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

class Wine : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const bool required = getenv("VANTRELO_REQUIRE_WINE") != nullptr;
    Program = FindInPath("wine");
    const std::string build = VANTRELO_WINDOWS_BUILD;
    const std::string exe = build + "/console/VantreloCmd.exe";
    const std::string sleeper = build + "/console/vantrelo_sleeper.exe";
    if (Program.empty()) {
      Missing = "wine is not installed";
    } else if (!FileExists(exe) || !FileExists(sleeper)) {
      Missing = "the Windows build is missing (" + exe + "); build the windows preset first";
    }
    if (!Missing.empty()) {
      Missing += required ? "" : "; skipped";
      return;
    }
    Dir = std::make_unique<TempDir>();
    std::filesystem::create_directories(*Dir / "prefix");
    std::filesystem::create_directories(*Dir / "bin");
    std::filesystem::copy_file(exe, *Dir / "bin/VantreloCmd.exe");
    std::filesystem::copy_file(sleeper, *Dir / "bin/defrag.exe");
  }
  static void TearDownTestSuite() {
    if (Dir) RunProgram({FindInPath("wineserver"), "-k"}, Options());
    Dir.reset();
  }
  void SetUp() override {
    if (Missing.empty()) return;
    if (getenv("VANTRELO_REQUIRE_WINE") != nullptr) FAIL() << Missing;
    GTEST_SKIP() << Missing;
  }

  static ProgramOptions Options() {
    ProgramOptions options;
    // A UTF-8 locale, so that wine reads the test's arguments and file names as UTF-8.
    options.Environment = {"WINEPREFIX=" + *Dir / "prefix", "WINEDEBUG=-all",
                           "WINEDLLOVERRIDES=mscoree,mshtml=", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    options.Unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.TimeoutSeconds = 300;  // the first start makes the prefix
    return options;
  }
  static ProgramResult RunCmd(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {Program, *Dir / "bin/VantreloCmd.exe"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, Options());
  }

  static std::string Program;
  static std::string Missing;
  static std::unique_ptr<TempDir> Dir;
};

std::string Wine::Program;
std::string Wine::Missing;
std::unique_ptr<TempDir> Wine::Dir;

TEST_F(Wine, UsageAndTheDefaultLogBesideTheProgram) {
  const std::string log = *Dir / "bin/VantreloCmd.log";
  WriteFile(log, "an old run\n");
  const ProgramResult result = RunCmd({"-h"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  const std::string out = WithoutCarriageReturns(result.Output);
  const std::string expected = std::string("Vantrelo v3.5\n") + UsageText;
  // Wine may add its own notes on standard error before the program starts.
  ASSERT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find(expected)), expected);
  // Deleted at the start and written again: the usage lines, the first one stamped, in Windows lines.
  const std::string raw = ReadFile(log);
  EXPECT_NE(raw.find("\t\r\nVantreloCmd.exe [-a N]"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\r\r"), std::string::npos) << raw;
  const std::string text = WithoutCarriageReturns(raw);
  EXPECT_EQ(text.find("an old run"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\nVantreloCmd.exe [-a N] [-s N] [-d N] [-l \"filename\"] [items]\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Vantrelo v3.5"), std::string::npos);  // printed before the name was known

  // A second start deletes it again; with an empty -l nothing new is written.
  EXPECT_EQ(RunCmd({"-l", "", "-h"}).ExitCode, 0);
  EXPECT_FALSE(FileExists(log));
}

TEST_F(Wine, ALogNameTheCodePageCannotHoldIsRefusedNotSubstituted) {
  // é is in the ANSI code page, the snowman is not: "?.log" would be no name the user gave.
  const std::string kept = *Dir / "caf\xC3\xA9.log";
  const std::string refused = *Dir / "\xE2\x98\x83.log";
  EXPECT_EQ(RunCmd({"-l", kept, "-h"}).ExitCode, 0);
  EXPECT_NE(ReadFile(kept).find("VantreloCmd.exe [-a N]"), std::string::npos);  // the name as given
  const ProgramResult result = RunCmd({"-l", refused, "-h"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_NE(result.Output.find("no log file is written"), std::string::npos) << result.Output;
  EXPECT_FALSE(FileExists(refused));
  EXPECT_FALSE(FileExists(*Dir / "?.log"));
}

TEST_F(Wine, ALogNameThatIsAVolumeIsRefused) {
  for (const char* volume : {"\\\\.\\C:", "\\\\?\\C:", "//./PhysicalDrive0", "\\\\?\\GLOBALROOT\\Device\\Harddisk0"}) {
    const ProgramResult result = RunCmd({"-l", volume, "-h"});
    EXPECT_EQ(result.ExitCode, 0) << volume;
    EXPECT_NE(result.Output.find("names a disk or volume, not a file: no log file is written"), std::string::npos)
        << volume << "\n"
        << result.Output;
  }
  // A file below the long-path prefix is a file.
  std::string windowsPath = "\\\\?\\Z:" + *Dir / "long.log";
  for (char& c : windowsPath) c = c == '/' ? '\\' : c;
  const ProgramResult result = RunCmd({"-l", windowsPath, "-h"});
  EXPECT_EQ(result.Output.find("not a file"), std::string::npos) << result.Output;
  EXPECT_TRUE(FileExists(*Dir / "long.log")) << windowsPath;
}

TEST_F(Wine, ARunningDefragmenterOrASecondCopyStopsIt) {
  // The stand-in under another folder, so that its copy named like the program does not replace it.
  std::filesystem::create_directories(*Dir / "others");
  for (const std::string name : {"defrag.exe", "WinDefrag.exe", "VantreloCmd.exe"}) {
    const std::string copy = *Dir / ("others/" + name);
    std::filesystem::copy_file(*Dir / "bin/defrag.exe", copy, std::filesystem::copy_options::overwrite_existing);
    {
      RunningProgram other({Program, copy}, Options());
      ASSERT_TRUE(other.WaitForOutput("ready", 300)) << name;
      const ProgramResult result = RunCmd({"-a", "1", "C:"});
      EXPECT_EQ(result.ExitCode, 1) << name;
      EXPECT_NE(WithoutCarriageReturns(result.Output).find("Vantrelo v3.5\nI am already running: " + name + "\n"),
                std::string::npos)
          << result.Output;
    }
    // The wine process of the stand-in ends with its launcher; wait until the program runs again.
    bool free = false;
    for (int attempt = 0; attempt < 50 && !free; ++attempt) {
      free = RunCmd({"-l", "", "-h"}).ExitCode == 0;
      if (!free) usleep(100 * 1000);
    }
    EXPECT_TRUE(free) << name;
  }
}

TEST_F(Wine, AVolumeRunOnADriveWithoutTheControlCodesEndsNormally) {
  // wine answers the volume control codes with error 50: the volume is refused, the run goes on.
  const ProgramResult result = RunCmd({"-d", "2", "-a", "1", "C:"});
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_NE(WithoutCarriageReturns(result.Output).find("Vantrelo v3.5\nStarting defragmenter for 'C:'\n"),
            std::string::npos)
      << result.Output;
  // Every line after the banner was appended to the default log, each with its own stamp.
  const std::string log = WithoutCarriageReturns(ReadFile(*Dir / "bin/VantreloCmd.log"));
  EXPECT_NE(log.find("\tStarting defragmenter for 'C:'\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tOpening volume '"), std::string::npos) << log;
}

}  // namespace
