// SPDX-License-Identifier: GPL-2.0-or-later
// MAX_PATH bounds how deep the analysis walks a volume named without the verbatim prefix; with it
// the whole tree is walked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/front_end.h"
#include "platform/posix/drives.h"
#include "tests/support/engine_words.h"
#include "tests/support/memory_host.h"
#include "tests/support/recording_hooks.h"

namespace {

// A chain of 30 folders of ten-character names, a file in the 10th and one in the 30th.
std::string DeepFixture() {
  std::string fixture = "volume clusters=1000\n";
  std::string path;
  for (int depth = 1; depth <= 30; ++depth) {
    char name[16];
    std::snprintf(name, sizeof name, "d%09d", depth);
    path += "\\" + std::string(name);
    fixture += "dir " + path + " extents=" + std::to_string(100 + depth) + "+1\n";
    if (depth == 10) fixture += "file " + path + "\\shallow.txt extents=10+1\n";
  }
  fixture += "file " + path + "\\deep.txt extents=20+1\n";
  return fixture;
}

class WalkDepth : public testing::Test {
 protected:
  void SetUp() override {
    posix::ResetHost();
    ASSERT_TRUE(testsupport::MountMemory(L'C', DeepFixture()));
  }
  void TearDown() override { posix::ResetHost(); }
  bool Analysed(const std::wstring& suffix) const {
    return std::any_of(hooks_.Analyses.begin(), hooks_.Analyses.end(), [&](const testsupport::RecordedAnalysis& a) {
      return a.HasItem && a.ItemPath.size() >= suffix.size() &&
             a.ItemPath.compare(a.ItemPath.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  }

  testsupport::EngineWords words_{4};
  testsupport::RecordingHooks hooks_;
};

TEST_F(WalkDepth, StopsWherePathsReachMaxPath) {
  RunEngine(L"C:", EngineAction::Analyze, 100);
  // "C:" and 23 levels of "\" and ten characters make 255; the 24th folder's path is 266 long.
  EXPECT_TRUE(Analysed(L"\\shallow.txt"));
  EXPECT_TRUE(Analysed(L"\\d000000023"));
  EXPECT_FALSE(Analysed(L"\\d000000024"));
  EXPECT_FALSE(Analysed(L"\\deep.txt"));
  bool tooLong = false;
  for (const std::string& text : hooks_.MessageTexts(4)) {
    if (text.rfind("Could not open 'C:\\d000000001", 0) == 0 && text.find("d000000024': [206] ") != std::string::npos)
      tooLong = true;
  }
  EXPECT_TRUE(tooLong) << "the 24th folder cannot be opened: its name is too long";
  ASSERT_FALSE(hooks_.Analyses.empty());
  EXPECT_EQ(hooks_.Analyses.back().DirectoriesAnalyzed, 24u);  // met, though not read
}

TEST_F(WalkDepth, TheVerbatimPrefixWalksTheWholeTree) {
  RunEngine(L"\\\\?\\C:\\", EngineAction::Analyze, 100);
  EXPECT_TRUE(Analysed(L"\\d000000030"));
  EXPECT_TRUE(Analysed(L"\\d000000030\\deep.txt"));
  ASSERT_FALSE(hooks_.Analyses.empty());
  EXPECT_EQ(hooks_.Analyses.back().DirectoriesAnalyzed, 30u);
  EXPECT_EQ(hooks_.Analyses.back().FilesAnalyzed, 32u);
}

}  // namespace
