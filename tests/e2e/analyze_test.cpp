// SPDX-License-Identifier: GPL-2.0-or-later
// VantreloCmd -a 1 on memory volumes named through VANTRELO_DRIVES, as a user runs it: the step
// lines, the counters line, FreeSpaceTop and the whole end report; and Ctrl-C under a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A scratch folder for fixtures, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/vantrelo-analyze-XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~Scratch() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
    return path_ + "/" + name;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

struct ProgramRun {
  int Status = -1;  // exit code, or 128 + signal
  std::vector<std::string> Lines;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

int StatusOf(int wait) {
  if (WIFEXITED(wait)) return WEXITSTATUS(wait);
  if (WIFSIGNALED(wait)) return 128 + WTERMSIG(wait);
  return -1;
}

// Runs VantreloCmd in dir with the drives and arguments, standard input from /dev/null.
ProgramRun RunCmd(const std::string& dir, const std::string& drives, const std::vector<std::string>& args) {
  ProgramRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("VANTRELO_DRIVES", drives.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(VANTRELO_FIXTURE_CMD)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(VANTRELO_FIXTURE_CMD, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int wait = 0;
  waitpid(child, &wait, 0);
  run.Status = StatusOf(wait);
  run.Lines = SplitLines(text);
  return run;
}

// The lines from the first that equals from, count of them (fewer when the output ends first).
std::vector<std::string> After(const std::vector<std::string>& lines, const std::string& from, size_t count) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i] == from) {
      const size_t end = std::min(lines.size(), i + 1 + count);
      return std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1, lines.begin() + static_cast<long>(end));
    }
  }
  return {};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// 1000 clusters: 10 used by nobody, a directory, a contiguous file, a file in two pieces, a big file.
const char* const Fixture = R"(volume clusters=1000 bytes-per-cluster=4096
used 0-9
dir \docs extents=10+2
file \docs\a.txt extents=20+30
file \docs\b.txt extents=100+5,200+5 size=40000
file \big.bin extents=300+100
file \empty.txt size=0
)";

const std::vector<std::string> EndReport = {
    "- Total disk space: 4096000 bytes, 1000 clusters",
    "- Bytes per cluster: 4096 bytes",
    "- Number of files analyzed: 3",
    "- Number of directories analyzed: 1",
    "- Number of clusters in analyzed items: 142",
    "- Number of fragmented items: 1",
    "- Number of clusters in fragmented items: 10 (7.04%)",
    "- Biggest file: C:\\big.bin",
    "- Biggest directory: C:\\docs",
    "- Free disk space: 848 clusters (84.80% of disk)",
    "- Number of gaps: 5",
    "- Number of small gaps: 1 (20.00% of gaps)",
    "- Number of clusters in small gaps: 8 (0.94% of free disk space)",
    "- Number of big gaps: 4 (80.00% of all gaps)",
    "- Number of clusters in big gaps: 840 clusters (99.06% of free clusters)",
    "- Average gap size: 169.60 clusters",
    "- Biggest gap: 600 clusters (70.75% of free clusters)",
};

TEST(AnalyzeProgram, PrintsTheStepTheCountersAndTheEndReport) {
  Scratch scratch;
  scratch.Write("c.txt", Fixture);
  struct Case {
    const char* level;
    bool counters;      // the closing counters line
    bool freeSpaceTop;  // level 2
  };
  const Case cases[] = {{"1", false, false}, {"2", false, true}, {"3", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const ProgramRun run = RunCmd(scratch.Path(), "C=memory:c.txt", {"-a", "1", "-d", c.level, "C:"});
    ASSERT_EQ(run.Status, 0) << Joined(run.Lines);
    ASSERT_FALSE(run.Lines.empty());
    EXPECT_EQ(run.Lines[0], "Vantrelo v3.5");
    EXPECT_EQ(CountOf(run.Lines, "Starting defragmenter for 'C:'"), 1u);
    EXPECT_EQ(CountOf(run.Lines, "Step 1: Analyze"), 1u);
    for (const char* step : {"Step 2: Free space", "Step 5: Defragment", "Step 6: Optimize"}) {
      EXPECT_EQ(CountOf(run.Lines, step), 0u) << step;
    }
    // Rows 1 to 17 follow the step line "Finished." and end the output.
    EXPECT_EQ(After(run.Lines, "Finished.", 18), EndReport);
    EXPECT_EQ(run.Lines.back(), EndReport.back());
    // Four items read (a directory counts as a file while the analysis runs; the empty file too).
    EXPECT_EQ(CountOf(run.Lines, "Files 5, Directories 1, Clusters 142"), c.counters ? 1u : 0u);
    EXPECT_EQ(CountOf(run.Lines, "FreeSpaceTop=12"), c.freeSpaceTop ? 1u : 0u);
  }
}

// An NTFS-like volume: its MFT, the zones, and one file.
const char* const NtfsFixture = R"(volume clusters=10000 bytes-per-cluster=4096
ntfs mft-start=1000 mft-valid=409600 mft-zone-start=1100 mft-zone-end=2000 mirror=5000
meta $Mft extents=1000+100
file \a.bin extents=3000+10
)";

TEST(AnalyzeProgram, ShowsTheMftLayoutOfAnNtfsVolumeAtLevelThree) {
  Scratch scratch;
  scratch.Write("n.txt", NtfsFixture);
  const ProgramRun run = RunCmd(scratch.Path(), "C=memory:n.txt", {"-a", "1", "-d", "3", "C:"});
  ASSERT_EQ(run.Status, 0) << Joined(run.Lines);
  std::vector<std::string> layout;
  for (const std::string& line : run.Lines) {
    if (line.rfind("Mft", 0) == 0 || line.rfind("Excludes", 0) == 0) layout.push_back(line);
  }
  EXPECT_EQ(layout,
            (std::vector<std::string>{
                "MftStartLcn=1000, MftZoneStart=1100, MftZoneEnd=2000, Mft2StartLcn=5000, MftValidDataLength=100",
                "Excludes[0].Start=1000, Excludes[0].End=1100",
                "Excludes[1].Start=1100, Excludes[1].End=2000",
                "Excludes[2].Start=5000, Excludes[2].End=5100",
            }))
      << Joined(run.Lines);
  // The zones count as used: 10,000 less the MFT and its zone (1,000), the mirror (100) and the file.
  EXPECT_EQ(CountOf(run.Lines, "- Free disk space: 8890 clusters (88.90% of disk)"), 1u) << Joined(run.Lines);
  // The MFT is a metafile: analysed, but left out of the report.
  EXPECT_EQ(CountOf(run.Lines, "- Number of files analyzed: 1"), 1u) << Joined(run.Lines);
  EXPECT_EQ(CountOf(run.Lines, "Files 2, Directories 0, Clusters 110"), 1u) << Joined(run.Lines);
}

// Named by its volume GUID path, the same volume gives the same report: its metafiles are left out
// by their place at the volume's root, whatever names the volume.
TEST(AnalyzeProgram, TheReportLeavesOutMetafilesWhateverNamesTheVolume) {
  Scratch scratch;
  scratch.Write("n.txt", NtfsFixture);
  const ProgramRun byLetter = RunCmd(scratch.Path(), "C=memory:n.txt", {"-a", "1", "-d", "2", "C:"});
  ASSERT_EQ(byLetter.Status, 0) << Joined(byLetter.Lines);
  std::string volume;
  for (const std::string& line : byLetter.Lines) {
    const std::string opening = "Opening volume '";
    if (line.rfind(opening, 0) == 0)
      volume = line.substr(opening.size(), line.find('\'', opening.size()) - opening.size());
  }
  ASSERT_EQ(volume.rfind("\\\\?\\Volume{", 0), 0u) << Joined(byLetter.Lines);
  const ProgramRun byName = RunCmd(scratch.Path(), "C=memory:n.txt", {"-a", "1", volume + "\\"});
  ASSERT_EQ(byName.Status, 0) << Joined(byName.Lines);
  EXPECT_EQ(CountOf(byName.Lines, "- Number of files analyzed: 1"), 1u) << Joined(byName.Lines);
  EXPECT_EQ(CountOf(byName.Lines, "- Biggest file: " + volume + "\\a.bin"), 1u) << Joined(byName.Lines);
  EXPECT_EQ(After(byName.Lines, "Finished.", 18).size(), After(byLetter.Lines, "Finished.", 18).size());
}

TEST(AnalyzeProgram, AMaskOnAVolumeWithoutNtfsDataStillKnowsItsClusterSize) {
  Scratch scratch;
  scratch.Write("c.txt", Fixture);
  const ProgramRun run = RunCmd(scratch.Path(), "C=memory:c.txt", {"-a", "1", "C:\\docs\\*.txt"});
  ASSERT_EQ(run.Status, 0) << Joined(run.Lines);
  const std::vector<std::string> report = After(run.Lines, "Finished.", 18);
  ASSERT_EQ(report.size(), 16u);  // no directory was analysed: row 9 is left out
  EXPECT_EQ(report[0], "- Total disk space: 4096000 bytes, 1000 clusters");
  EXPECT_EQ(report[1], "- Bytes per cluster: 4096 bytes");
  EXPECT_EQ(report[2], "- Number of files analyzed: 2");
  EXPECT_EQ(report[7], "- Biggest file: C:\\docs\\a.txt");
}

TEST(AnalyzeProgram, AnEmptySelectionLeavesOutTheBiggestItems) {
  Scratch scratch;
  scratch.Write("c.txt", Fixture);
  const ProgramRun run = RunCmd(scratch.Path(), "C=memory:c.txt", {"-a", "1", "C:\\nothing*"});
  ASSERT_EQ(run.Status, 0) << Joined(run.Lines);
  const std::vector<std::string> report = After(run.Lines, "Finished.", 18);
  ASSERT_EQ(report.size(), 15u);
  EXPECT_EQ(report[6], "- Number of clusters in fragmented items: 0");
  EXPECT_EQ(report[7], "- Free disk space: 848 clusters (84.80% of disk)");
}

TEST(AnalyzeProgram, WithoutAnItemEveryFixedDiskAndMountedFolderIsAnalysed) {
  Scratch scratch;
  scratch.Write("c.txt", std::string(Fixture) + "dir \\mnt\\data\n");
  scratch.Write("data.txt", "volume clusters=64\nfile \\x.bin extents=8+4\n");
  const ProgramRun run =
      RunCmd(scratch.Path(), "C=memory:c.txt;C:\\mnt\\data\\=memory:data.txt;D=none,type=cdrom", {"-a", "1"});
  ASSERT_EQ(run.Status, 0) << Joined(run.Lines);
  std::vector<std::string> headlines;
  for (const std::string& line : run.Lines) {
    if (line.rfind("Analyzing disk", 0) == 0 || line.rfind("Starting defragmenter", 0) == 0 ||
        line.rfind("Ignoring disk", 0) == 0) {
      headlines.push_back(line);
    }
  }
  EXPECT_EQ(headlines, (std::vector<std::string>{
                           "Analyzing disk 'C:\\'",
                           "Starting defragmenter for 'C:\\'",
                           "Analyzing disk 'C:\\mnt\\data\\'",
                           "Starting defragmenter for 'C:\\mnt\\data\\'",
                           "Analyzing disk 'D:\\'",
                           "Ignoring disk 'D:\\' because it is a removable disk.",
                       }));
  EXPECT_EQ(CountOf(run.Lines, "Finished."), 3u);  // two end reports and the end of the walk
  EXPECT_EQ(run.Lines.back(), "Finished.");
}

// A mount folder named as it is listed, without its last backslash, or in other case, is the whole
// volume mounted there; a drive-relative item (C:name) is taken from the drive's root.
TEST(AnalyzeProgram, AMountFolderOrADriveRelativeItemSelectsWhatItNames) {
  Scratch scratch;
  scratch.Write("c.txt", std::string(Fixture) + "dir \\mnt\\data\n");
  scratch.Write("data.txt", "volume clusters=64\nfile \\x.bin extents=8+4\nfile \\y.bin extents=20+2\n");
  const struct {
    const char* Item;
    const char* Files;
    const char* Biggest;
  } cases[] = {
      {"C:\\mnt\\data\\", "2", "C:\\mnt\\data\\x.bin"},
      {"C:\\mnt\\data", "2", "C:\\mnt\\data\\x.bin"},
      {"c:\\MNT\\Data", "2", "c:\\MNT\\Data\\x.bin"},
      {"C:*.bin", "1", "C:\\big.bin"},
      {"C:big.bin", "1", "C:\\big.bin"},
      {"C:docs\\a.txt", "1", "C:\\docs\\a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Item);
    const ProgramRun run =
        RunCmd(scratch.Path(), "C=memory:c.txt;C:\\mnt\\data\\=memory:data.txt", {"-a", "1", c.Item});
    ASSERT_EQ(run.Status, 0) << Joined(run.Lines);
    EXPECT_EQ(CountOf(run.Lines, std::string("- Number of files analyzed: ") + c.Files), 1u) << Joined(run.Lines);
    EXPECT_EQ(CountOf(run.Lines, std::string("- Biggest file: ") + c.Biggest), 1u) << Joined(run.Lines);
  }
}

// Reads from fd until the text has come or the deadline has passed; appends what came to *seen.
bool WaitFor(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline, std::string* seen) {
  while (seen->find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wanted{fd, POLLIN, 0};
    if (poll(&wanted, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return seen->find(text) != std::string::npos;
    seen->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

TEST(AnalyzeProgram, CtrlCEndsTheRunningStepAndStartsNoFurtherItem) {
  Scratch scratch;
  // Slow volumes: 400 files and a pause before every request, so the analysis takes many seconds.
  std::string slow = "volume clusters=4096\ndelay 20ms\n";
  for (int i = 0; i < 400; i++)
    slow += "file \\f" + std::to_string(i) + ".bin extents=" + std::to_string(i * 2) + "+1\n";
  scratch.Write("slow.txt", slow);
  const std::string drives = "C=memory:" + scratch.Path() + "/slow.txt;E=memory:" + scratch.Path() + "/slow.txt";

  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("VANTRELO_DRIVES", drives.c_str(), 1);
    if (chdir(scratch.Path().c_str()) != 0) _exit(126);
    // The status line on the terminal would stand between the lines this test reads.
    execl(VANTRELO_FIXTURE_CMD, VANTRELO_FIXTURE_CMD, "--progress=never", "-a", "1",
          "C:", "E:", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(master, "Step 1: Analyze", start + std::chrono::seconds(20), &seen)) << seen;
  usleep(300 * 1000);
  const char interrupt = 3;  // what the terminal turns into SIGINT
  ASSERT_EQ(write(master, &interrupt, 1), 1);
  const auto asked = std::chrono::steady_clock::now();
  WaitFor(master, "- Biggest gap:", asked + std::chrono::seconds(15), &seen);
  // The process ends on its own; give it the ten seconds the handler may wait, and a little more.
  int wait = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &wait, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < asked + std::chrono::seconds(12)) {
    char buffer[4096];
    pollfd readable{master, POLLIN, 0};
    if (poll(&readable, 1, 50) > 0) {
      const ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) seen.append(buffer, static_cast<size_t>(got));
    }
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &wait, 0);
  }
  close(master);
  EXPECT_EQ(ended, child) << "still running 12 seconds after Ctrl-C\n" << seen;
  // After its end report it ends as Ctrl-C would have ended it.
  EXPECT_TRUE(WIFSIGNALED(wait) && WTERMSIG(wait) == SIGINT) << wait << "\n" << seen;
  // The terminal echoes the interrupt as "^C" in front of the next line.
  for (size_t at; (at = seen.find("^C")) != std::string::npos;) seen.erase(at, 2);
  const std::vector<std::string> lines = SplitLines(seen);
  EXPECT_EQ(CountOf(lines, "Finished."), 1u) << seen;
  EXPECT_EQ(After(lines, "Finished.", 18).size(), 16u) << seen;  // no directory: row 9 is left out
  EXPECT_EQ(CountOf(lines, "Starting defragmenter for 'E:'"), 0u) << seen;
  // It stopped early: fewer than the 400 files of C: were analysed.
  const std::vector<std::string> report = After(lines, "Finished.", 3);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_NE(report[2], "- Number of files analyzed: 400");
}

}  // namespace
