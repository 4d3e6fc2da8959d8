// SPDX-License-Identifier: GPL-2.0-or-later
// A full optimization of an exFAT image written by exfat-fuse, killed for real at instants from its
// first moves to its last, repaired as a user would with fsck.exfat -y and run again: nothing is
// lost, and the last run leaves no fragmented item and no cluster marked in use that nothing holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "tests/exfat/exfat_test_support.h"

namespace {

using exfatcheck::RawExfat;
using exfatcheck::RawItem;

// Runs a full optimization that shows its moves and kills it once `killAfterMoves` move lines came
// out (0: lets it finish). Returns the moves seen; *killed tells whether the signal ended it.
int RunAndKill(const std::string& image, int killAfterMoves, bool* killed) {
  *killed = false;
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[0]);
    close(ends[1]);
    execl(VANTRELO_CMD, VANTRELO_CMD, "-a", "4", "-d", "4", image.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  FILE* out = fdopen(ends[0], "r");
  int moves = 0;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, out) > 0) {
    if (std::string(line).find("Moving ") == std::string::npos) continue;
    if (++moves == killAfterMoves) {
      usleep(static_cast<useconds_t>(killAfterMoves % 5) * 400);  // a different instant of each move
      kill(child, SIGKILL);
      break;
    }
  }
  free(line);
  fclose(out);
  int status = 0;
  waitpid(child, &status, 0);
  *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return moves;
}

TEST(KillExfatOptimization, RepairedImageKeepsEveryFile) {
  SKIP_WITHOUT_FUSE();
  fatfault::ScratchDir dir;
  const std::string image = dir.File("x.img");
  std::string error;
  ASSERT_TRUE(exfatcheck::BuildImage(image, 32, 4, exfattest::StandardSteps(4096), 21, &error)) << error;
  std::map<std::string, std::vector<uint8_t>> original, now;
  ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &original, &error)) << error;

  int kills = 0;
  for (int after : {1, 4, 9, 17, 30}) {
    SCOPED_TRACE("killed after move " + std::to_string(after));
    bool killed = false;
    const int moves = RunAndKill(image, after, &killed);
    if (!killed) break;  // the run ended before that move: the rest follows below
    ++kills;
    EXPECT_EQ(moves, after);
    const exfatcheck::FsckResult repaired = exfatcheck::Fsck(image, true);
    EXPECT_TRUE(repaired.Status == 0 || repaired.Status == 1) << repaired.Output;
    EXPECT_TRUE(exfatcheck::Fsck(image, false).Clean());
    ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &now, &error)) << error;
    EXPECT_TRUE(now == original) << "a file differs after the kill";
  }
  EXPECT_GE(kills, 2) << "the optimization ended too soon to be killed";

  bool killed = false;
  RunAndKill(image, 0, &killed);
  EXPECT_FALSE(killed);
  const exfatcheck::FsckResult final = exfatcheck::Fsck(image, false);
  EXPECT_TRUE(final.Clean()) << final.Output;
  ASSERT_TRUE(exfatcheck::ReadAllFiles(image, &now, &error)) << error;
  EXPECT_TRUE(now == original);
  RawExfat raw;
  ASSERT_TRUE(raw.Load(image));
  for (const RawItem& item : raw.Items) EXPECT_LE(item.Fragments(), 1u) << item.Path;
  EXPECT_TRUE(raw.Leaked().empty()) << raw.Leaked().size() << " clusters marked in use that nothing holds";
  EXPECT_EQ(raw.VolumeFlags & 2, 0);
  EXPECT_EQ(raw.PercentInUse, raw.UsedClusters() * 100 / raw.ClusterCount);
}

}  // namespace
