// The status line, the report, the time limit and the list of fragmented items, through the
// program as a user starts it; and the normal output and log left exactly as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/console/console_fixtures.h"
#include "tests/support/fat_checks.h"

namespace {

using consoletest::ProgramOptions;
using consoletest::ProgramResult;
using consoletest::ReadFile;
using consoletest::RunProgram;
using consoletest::TempDir;
using consoletest::WriteFile;

struct Separated {
  ProgramResult Result;  // standard output only
  std::string Errors;
};

// A log without its time stamps, which differ from run to run.
std::string Unstamped(const std::string& log) {
  std::string text;
  std::stringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    text += (tab == 19 ? line.substr(tab + 1) : line) + "\n";
  }
  return text;
}

// The number after a row's text in the end report, or -1.
long long ReportRow(const std::string& output, const std::string& row) {
  const size_t at = output.rfind("\n" + row);
  return at == std::string::npos ? -1 : std::stoll(output.substr(at + 1 + row.size()));
}

// A slow volume of many files, so that a run is still going when its time is up.
std::string SlowVolume(int files) {
  std::string text = "volume clusters=100000\ndelay 20ms\n";
  for (int i = 0; i < files; ++i) {
    text += "file \\f" + std::to_string(i) + ".bin extents=" + std::to_string(100 + 10 * i) + "+5\n";
  }
  return text;
}

class RunExtras : public testing::Test {
 protected:
  void SetUp() override {
    Cmd = Dir / ("VantreloCmd-x-" + std::to_string(getpid()));
    std::filesystem::copy_file(VANTRELO_CMD, Cmd);
    std::filesystem::permissions(Cmd, std::filesystem::perms::owner_all);
  }

  // A fragmented FAT16 image in a folder of its own; the manifest lists its items.
  std::string MakeImage(const std::string& folder) {
    std::filesystem::create_directories(Dir / folder);
    const std::string image = Dir / (folder + "/disk.img");
    const fatcheck::CommandResult made =
        fatcheck::Run(std::string(VANTRELO_BINARY_DIR) +
                      "/tools/make_image --fat 16 --size 8M --files 60 --fragment 0.5 "
                      "--seed 11 --manifest " +
                      fatcheck::Quote(Dir / (folder + "/manifest.txt")) + " " + fatcheck::Quote(image));
    EXPECT_EQ(made.Status, 0) << made.Output;
    return image;
  }

  Separated Run(const std::vector<std::string>& arguments, ProgramOptions options = {}) {
    if (options.Environment.empty()) options.Unset.push_back("VANTRELO_DRIVES");
    options.ErrorFile = Dir / "stderr.txt";
    std::vector<std::string> argv = {Cmd};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Separated run;
    run.Result = RunProgram(argv, options);
    run.Errors = ReadFile(options.ErrorFile);
    return run;
  }

  ProgramOptions In(const std::string& folder) {
    ProgramOptions options;
    options.WorkingDirectory = Dir / folder;
    return options;
  }

  TempDir Dir;
  std::string Cmd;
};

TEST_F(RunExtras, TheOutputAndTheLogAreThoseOfARunWithoutTheOptions) {
  MakeImage("plain");
  MakeImage("extras");
  const Separated plain = Run({"-a", "3", "-d", "3", "-l", "run.log", "disk.img"}, In("plain"));
  const Separated extras =
      Run({"-a", "3", "-d", "3", "-l", "run.log", "--progress=always", "--map=m.png", "--report=r.json", "disk.img"},
          In("extras"));
  ASSERT_EQ(plain.Result.ExitCode, 0) << plain.Result.Output;
  EXPECT_EQ(extras.Result.ExitCode, 0);
  EXPECT_NE(plain.Result.Output.find("Moving"), std::string::npos);  // the run did move things
  EXPECT_EQ(extras.Result.Output, plain.Result.Output);
  EXPECT_EQ(Unstamped(ReadFile(Dir / "extras/run.log")), Unstamped(ReadFile(Dir / "plain/run.log")));
  EXPECT_EQ(plain.Errors, "");
  EXPECT_NE(extras.Errors.find("C: fragmented items "), std::string::npos) << extras.Errors;
}

TEST_F(RunExtras, TheReportHoldsTheEndReportsFigures) {
  MakeImage("a");
  const Separated run = Run({"-a", "3", "--report=r.json", "disk.img"}, In("a"));
  ASSERT_EQ(run.Result.ExitCode, 0) << run.Result.Output;
  const std::string& out = run.Result.Output;
  const nlohmann::json report = nlohmann::json::parse(ReadFile(Dir / "a/r.json"));
  EXPECT_EQ(report["program"], "VantreloCmd");
  EXPECT_EQ(report["version"], "3.5");
  EXPECT_EQ(report["command_line"], nlohmann::json({"-a", "3", "--report=r.json", "disk.img"}));
  EXPECT_EQ(report["stopped"], false);
  ASSERT_EQ(report["volumes"].size(), 1u);
  const nlohmann::json& volume = report["volumes"][0];
  EXPECT_EQ(volume["mount_point"], "C:");
  EXPECT_EQ(volume["file_system"], "FAT");
  EXPECT_EQ(volume["bytes_per_cluster"].get<long long>(), ReportRow(out, "- Bytes per cluster: "));
  const nlohmann::json& after = volume["after"];
  EXPECT_EQ(after["free_clusters"].get<long long>(), ReportRow(out, "- Free disk space: "));
  EXPECT_EQ(after["gaps"].get<long long>(), ReportRow(out, "- Number of gaps: "));
  EXPECT_EQ(after["largest_gap"].get<long long>(), ReportRow(out, "- Biggest gap: "));
  EXPECT_EQ(after["fragmented_items"].get<long long>(), ReportRow(out, "- Number of fragmented items: "));
  EXPECT_EQ(after["fragmented_clusters"].get<long long>(),
            ReportRow(out, "- Number of clusters in fragmented items: "));
  EXPECT_EQ(after["files"].get<long long>(), ReportRow(out, "- Number of files analyzed: "));
  EXPECT_EQ(after["directories"].get<long long>(), ReportRow(out, "- Number of directories analyzed: "));
  // Before: as an analysis of the same image reports it.
  EXPECT_GT(volume["before"]["fragmented_items"].get<long long>(), 0);
  EXPECT_EQ(after["fragmented_items"], 0);
  const long long requested = volume["moves_requested"];
  EXPECT_GT(requested, 0);
  EXPECT_EQ(volume["moves_made"].get<long long>() + volume["moves_failed"].get<long long>(), requested);
  EXPECT_GT(volume["clusters_moved"].get<long long>(), 0);
  std::vector<int> steps;
  for (const nlohmann::json& step : volume["steps"]) steps.push_back(step["step"]);
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(volume["stopped"], false);
}

TEST_F(RunExtras, AReportOnStandardOutputLeavesItPureJson) {
  MakeImage("a");
  const Separated run = Run({"-a", "1", "--report=-", "disk.img"}, In("a"));
  ASSERT_EQ(run.Result.ExitCode, 0) << run.Errors;
  const nlohmann::json report = nlohmann::json::parse(run.Result.Output);  // throws on anything else
  EXPECT_EQ(report["volumes"].size(), 1u);
  EXPECT_EQ(run.Errors.rfind("Vantrelo v3.5\n", 0), 0u) << run.Errors;
  EXPECT_NE(run.Errors.find("\nFinished.\n"), std::string::npos);
}

TEST_F(RunExtras, ATimeLimitStopsASlowRunWithItsEndReportAndTheReportSaysSo) {
  WriteFile(Dir / "c.txt", SlowVolume(400));
  ProgramOptions options;
  options.Environment = {"VANTRELO_DRIVES=C=memory:" + (Dir / "c.txt")};
  options.WorkingDirectory = Dir.Path();
  const auto start = std::chrono::steady_clock::now();
  const Separated run = Run({"-a", "1", "--time-limit=2", "--report=r.json", "C:"}, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.Result.ExitCode, 0) << run.Result.Output;
  EXPECT_NE(run.Result.Output.find("\nFinished.\n"), std::string::npos) << run.Result.Output;
  EXPECT_NE(run.Result.Output.find("- Biggest gap:"), std::string::npos);
  EXPECT_LT(ReportRow(run.Result.Output, "- Number of files analyzed: "), 400);  // 400 x 20 ms would be 8 s
  EXPECT_LT(seconds, 7.0);
  const nlohmann::json report = nlohmann::json::parse(ReadFile(Dir / "r.json"));
  EXPECT_EQ(report["stopped"], true);
  EXPECT_EQ(report["volumes"][0]["stopped"], true);
}

TEST_F(RunExtras, ListsExactlyTheItemsTheFatShowsInMoreThanOneRun) {
  const std::string image = MakeImage("a");
  std::set<std::string> fragmented;
  bool toolsOk = true;
  for (const auto& item : fatcheck::ManifestItems(Dir / "a/manifest.txt")) {
    if (fatcheck::Chain(image, item.Path, &toolsOk).size() > 1) fragmented.insert(item.Path);
  }
  ASSERT_TRUE(toolsOk);
  ASSERT_FALSE(fragmented.empty());
  const Separated run = Run({"-a", "1", "--list-fragmented", "disk.img"}, In("a"));
  ASSERT_EQ(run.Result.ExitCode, 0);
  // The short names of the listed long ones, by the manifest's own pairing.
  std::map<std::string, std::string> shortOf;
  std::ifstream manifest(Dir / "a/manifest.txt");
  std::string line;
  while (std::getline(manifest, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() == 8) shortOf["C:\\" + fields[7]] = fields[6];
  }
  std::set<std::string> listed;
  std::stringstream output(run.Result.Output);
  std::string previous;
  while (std::getline(output, line)) {
    if (line.rfind("  Fragmented: ", 0) == 0) {
      for (char& c : previous) c = c == '\\' ? '/' : c;
      std::string path = previous;
      for (const auto& [longPath, shortPath] : shortOf) {
        std::string slashed = longPath;
        for (char& c : slashed) c = c == '\\' ? '/' : c;
        if (slashed == path) path = shortPath;
      }
      listed.insert(path);
    }
    previous = line;
  }
  EXPECT_EQ(listed, fragmented);
  EXPECT_EQ(static_cast<long long>(listed.size()), ReportRow(run.Result.Output, "- Number of fragmented items: "));
}

// Runs the program with standard error on a pseudo-terminal; returns what the terminal received.
std::string RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::string* output, int* status) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
  const std::string slave = ptsname(master);
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    const int terminal = open(slave.c_str(), O_RDWR);
    dup2(out[1], 1);
    dup2(terminal, 2);
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    unsetenv("VANTRELO_DRIVES");
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string screen;
  bool outOpen = true;
  while (true) {
    pollfd fds[2] = {{master, POLLIN, 0}, {out[0], static_cast<short>(outOpen ? POLLIN : 0), 0}};
    poll(fds, 2, 100);
    char buffer[4096];
    if (fds[0].revents & POLLIN) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) screen.append(buffer, static_cast<size_t>(got));
    }
    if (outOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      const ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got > 0) {
        output->append(buffer, static_cast<size_t>(got));
      } else {
        outOpen = false;
      }
    }
    if (!outOpen && waitpid(pid, status, WNOHANG) == pid) break;
  }
  while (true) {  // what is still on its way
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) break;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    screen.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  close(master);
  return screen;
}

TEST_F(RunExtras, TheStatusLineIsDrawnInPlaceOnATerminalAndTakenAwayBeforeTheEndReport) {
  WriteFile(Dir / "c.txt", SlowVolume(60));
  const std::vector<std::string> env = {"VANTRELO_DRIVES=C=memory:" + (Dir / "c.txt")};
  std::string output;
  int status = -1;
  const std::string screen = RunOnTerminal({Cmd, "-a", "1", "C:"}, env, &output, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Drawn several times over itself during the analysis of about a second.
  size_t draws = 0;
  for (size_t at = screen.find("\rC: Step 1: Analyze"); at != std::string::npos;
       at = screen.find("\rC: Step 1: Analyze", at + 1)) {
    ++draws;
  }
  EXPECT_GE(draws, 3u) << screen;
  EXPECT_NE(screen.find(" files, "), std::string::npos);
  // Erased, then the before -> after line stands alone.
  const std::string last = "\r\x1b[KC: fragmented items 0 -> 0, gaps ";
  EXPECT_NE(screen.find(last), std::string::npos) << screen;
  EXPECT_EQ(screen.substr(screen.size() - 1), "\n");
  EXPECT_EQ(output.find('\r'), std::string::npos);
  EXPECT_NE(output.find("\nFinished.\n"), std::string::npos);

  // Standard error not a terminal: nothing of it.
  ProgramOptions options;
  options.Environment = env;
  const Separated piped = Run({"-a", "1", "C:"}, options);
  EXPECT_EQ(piped.Result.ExitCode, 0);
  EXPECT_EQ(piped.Errors, "");
  EXPECT_EQ(piped.Result.Output, output);
}

}  // namespace
