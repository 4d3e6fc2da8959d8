// The long options through the program as a user starts it: --help, --version, unknown options on
// standard error, and the normal output left exactly as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "console/console_main.h"
#include "console/long_options.h"
#include "tests/console/console_fixtures.h"

namespace {

using consoletest::ProgramOptions;
using consoletest::ProgramResult;
using consoletest::ReadFile;
using consoletest::RunProgram;
using consoletest::TempDir;

// Starts the built program as a separate process and checks its exit code, standard output and
// standard error for the long options. The fixture copies the program into a temporary folder, and
// Run launches that copy and gathers both streams. The banner here precedes the usage text but not
// the version line.
const std::string Banner = "Vantrelo v3.5\n";

// Runs a copy of the program under a name of its own, standard error kept apart.
struct Separated {
  ProgramResult Result;
  std::string Errors;
};

class LongOptionProgram : public testing::Test {
 protected:
  void SetUp() override {
    // The process id makes the copy's name unique, so the program's check for a running instance
    // does not mistake a parallel test's copy for its own.
    Cmd = Dir / ("VantreloCmd-long-" + std::to_string(getpid()));
    std::filesystem::copy_file(VANTRELO_CMD, Cmd);
    std::filesystem::permissions(Cmd, std::filesystem::perms::owner_all);
  }

  // The options are taken by value, so adding to them leaves the caller's untouched.
  // VANTRELO_DRIVES is removed so that the machine's own setting cannot change the result. The
  // error file is read straight after the run because the next Run in the same test uses the same
  // file.
  Separated Run(const std::vector<std::string>& arguments, ProgramOptions options = {}) {
    options.Unset.push_back("VANTRELO_DRIVES");
    options.ErrorFile = Dir / "stderr.txt";
    std::vector<std::string> argv = {Cmd};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Separated run;
    run.Result = RunProgram(argv, options);
    run.Errors = ReadFile(options.ErrorFile);
    return run;
  }

  TempDir Dir;
  std::string Cmd;
};

TEST_F(LongOptionProgram, HelpIsTheUsageTextWithTheLongOptionsAfterIt) {
  const Separated run = Run({"--help"});
  EXPECT_EQ(run.Result.ExitCode, 0);
  EXPECT_EQ(run.Result.Output, Banner + UsageText + LongOptionsUsage);
  EXPECT_EQ(run.Errors, "");
}

// --version wins over the action and the item beside it, and its line is the whole output.
TEST_F(LongOptionProgram, VersionIsOneLineAndEndsWithZero) {
  const Separated run = Run({"--version", "-a", "1", "nothing.img"});
  EXPECT_EQ(run.Result.ExitCode, 0);
  EXPECT_EQ(run.Result.Output, VersionLine() + "\n");
  EXPECT_EQ(run.Result.Output.rfind("VantreloCmd 3.5", 0), 0u);
  EXPECT_EQ(run.Errors, "");
}

// The complaints go to standard error, one line per argument in the order given, while standard
// output stays identical to a plain -h. A bad value for a known option is reported there too and
// does not stop the run.
TEST_F(LongOptionProgram, UnknownOptionsAreNamedOnStandardErrorAndStillIgnored) {
  const Separated plain = Run({"-h"});
  const Separated typo = Run({"-a1", "-h", "--colour=red"});
  EXPECT_EQ(typo.Result.ExitCode, 0);
  EXPECT_EQ(typo.Result.Output, plain.Result.Output);
  EXPECT_EQ(typo.Errors,
            "VantreloCmd: ignoring unknown option '-a1'; see -h\n"
            "VantreloCmd: ignoring unknown option '--colour=red'; see -h\n");
  const Separated bad = Run({"--time-limit=soon", "-h"});
  EXPECT_EQ(bad.Result.Output, plain.Result.Output);
  EXPECT_NE(bad.Errors.find("--time-limit"), std::string::npos) << bad.Errors;
}

}  // namespace
