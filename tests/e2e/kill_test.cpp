// SPDX-License-Identifier: GPL-2.0-or-later
// A full optimization with packing (-a 4 --pack) of a FAT32 image killed for real at instants from
// its first move to its last, repaired as a user would with fsck.fat -a and run again: nothing of
// the original is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fat_checks.h"

namespace {

using fatcheck::Quote;
using fatcheck::Shell;

const std::string MakeImageTool = std::string(VANTRELO_BINARY_DIR) + "/tools/make_image";

// Starts a full optimization with moves shown and kills it once the given number of move lines
// has come out, after a further delay. 0 lines: runs to the end. Returns the moves seen; *killed
// tells whether the signal ended it. A start refused because another defragmenter runs (another
// test program's) is tried again.
int RunAndKill(const std::string& image, const std::string& log, int killAfterMoves, unsigned delayMicroseconds,
               bool* killed) {
  for (int attempt = 0; attempt < 240; attempt++) {
    *killed = false;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      dup2(pipeEnds[1], STDOUT_FILENO);
      dup2(pipeEnds[1], STDERR_FILENO);
      close(pipeEnds[0]);
      close(pipeEnds[1]);
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, STDIN_FILENO);
      execl(VANTRELO_CMD, VANTRELO_CMD, "-a", "4", "--pack", "-d", "3", "-l", log.c_str(), image.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipeEnds[1]);
    FILE* out = fdopen(pipeEnds[0], "r");
    int moves = 0;
    bool refused = false;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, out) > 0) {
      const std::string text(line);
      if (text.find("I am already running") != std::string::npos) refused = true;
      if (text.find("Moving ") == std::string::npos) continue;
      moves++;
      if (killAfterMoves > 0 && moves == killAfterMoves) {
        if (delayMicroseconds) usleep(delayMicroseconds);
        kill(child, SIGKILL);
        break;
      }
    }
    free(line);
    fclose(out);
    int status = 0;
    waitpid(child, &status, 0);
    *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!(refused && WIFEXITED(status) && WEXITSTATUS(status) == 1)) return moves;
    usleep(500000);
  }
  return -1;
}

TEST(KillDuringFullOptimization, RepairedImageKeepsEveryFile) {
  fatcheck::ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string original = dir.File("original.img");
  const std::string manifest = dir.File("manifest.txt");
  fatcheck::CommandResult made =
      Shell(Quote(MakeImageTool) + " --quiet --fat 32 --size 64M --files 300 --fragment 0.5 --seed 11 --manifest " +
            Quote(manifest) + " " + Quote(original));
  ASSERT_EQ(made.Status, 0) << made.Output;
  const std::vector<fatcheck::Item> items = fatcheck::ManifestItems(manifest);
  fatcheck::Snapshot first = fatcheck::Study(original, items, 0, true);
  ASSERT_TRUE(first.ToolsOk);
  ASSERT_FALSE(first.Contents.empty());

  // A whole run on a copy counts the moves, so that the instants cover the run from end to end.
  const std::string victim = dir.File("victim.img");
  const std::string log = dir.File("run.log");
  ASSERT_EQ(Shell("cp " + Quote(original) + " " + Quote(victim)).Status, 0);
  bool killed = false;
  const int total = RunAndKill(victim, log, 0, 0, &killed);
  ASSERT_GT(total, 20);
  ASSERT_FALSE(killed);

  std::mt19937 random(20261222);
  const int instants = 7;
  for (int k = 0; k < instants; k++) {
    // Spread from the first move to the last, each somewhat off the even spacing.
    int spacing = (total - 1) / (instants - 1);
    int at = 1 + k * spacing + (k > 0 && k < instants - 1 ? static_cast<int>(random() % (spacing / 2 + 1)) : 0);
    if (at > total) at = total;
    unsigned delay = random() % 3000;
    // Near the end a fast run can finish its last moves within the delay: then the same instant is
    // tried a little earlier and with less delay, so that every instant really kills a run.
    for (int attempt = 0; attempt < 6; attempt++) {
      ASSERT_EQ(Shell("cp " + Quote(original) + " " + Quote(victim)).Status, 0);
      RunAndKill(victim, log, at, delay, &killed);
      if (killed) break;
      at = at > 3 ? at - 3 : 1;
      delay /= 4;
    }
    SCOPED_TRACE("killed after move " + std::to_string(at) + " of " + std::to_string(total) + ", +" +
                 std::to_string(delay) + " us");
    ASSERT_TRUE(killed) << "the run ended before the signal";

    fatcheck::CommandResult repaired = Shell("fsck.fat -a " + Quote(victim));
    EXPECT_LE(repaired.Status, 1) << repaired.Output;
    std::string report;
    EXPECT_TRUE(fatcheck::FsckClean(victim, &report)) << "after the repair:\n" << report;

    fatcheck::CommandResult again =
        fatcheck::RunAlone(Quote(VANTRELO_CMD) + " -a 4 --pack -l " + Quote(log) + " " + Quote(victim) + " </dev/null");
    EXPECT_EQ(again.Status, 0) << again.Output;
    EXPECT_TRUE(fatcheck::FsckClean(victim, &report)) << "after the second run:\n" << report;

    fatcheck::Snapshot now = fatcheck::Study(victim, items, 0, true);
    EXPECT_TRUE(now.ToolsOk);
    for (const auto& [path, bytes] : first.Contents) {
      EXPECT_TRUE(now.Contents[path] == bytes) << path << " differs";
    }
    std::printf("killed after move %d of %d (+%u us): %s\n", at, total, delay,
                repaired.Status == 0 ? "nothing to repair" : "repaired");
  }
}

}  // namespace
