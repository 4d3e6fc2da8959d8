// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "engine/analysis.h"

namespace {

struct WildcardCase {
  const wchar_t* Text;
  const wchar_t* Mask;
  int Expected;
};

class WildcardMatchTest : public testing::TestWithParam<WildcardCase> {};

TEST_P(WildcardMatchTest, MatchesAsTheWalkAndTheStatisticsExpect) {
  const WildcardCase& c = GetParam();
  EXPECT_EQ(WildcardMatch(c.Text, c.Mask), c.Expected)
      << "text '" << testing::PrintToString(c.Text) << "' mask '" << testing::PrintToString(c.Mask) << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WildcardMatchTest,
    testing::Values(
        // The unmovable boot file, found whatever its case.
        WildcardCase{L"C:\\Boot\\SAFEBOOT.FS", L"*\\safeboot.fs", 1},
        WildcardCase{L"C:\\Boot\\safeboot.fsx", L"*\\safeboot.fs", 0},
        WildcardCase{L"safeboot.fs", L"*\\safeboot.fs", 0},
        // *.* wants a dot.
        WildcardCase{L"README", L"*.*", 0}, WildcardCase{L"a.b", L"*.*", 1},
        // ? is exactly one character.
        WildcardCase{L"a", L"a?", 0}, WildcardCase{L"ab", L"a?", 1}, WildcardCase{L"abc", L"a?", 0},
        // Stars left over match nothing at all.
        WildcardCase{L"a", L"a**", 1}, WildcardCase{L"", L"*", 1}, WildcardCase{L"", L"**", 1},
        WildcardCase{L"", L"?", 0}, WildcardCase{L"", L"", 1}, WildcardCase{L"a", L"", 0},
        // Only A to Z fold; other letters keep their case.
        WildcardCase{L"ABCXYZ", L"abcxyz", 1}, WildcardCase{L"\u00C4", L"\u00E4", 0},
        WildcardCase{L"\u00E4", L"\u00E4", 1}, WildcardCase{L"[", L"{", 0},
        // A star in the middle tries every later position, backslashes included.
        WildcardCase{L"C:\\$Extend\\$UsnJrnl", L"?:\\$*", 1}, WildcardCase{L"C:\\mnt\\data\\$MFT", L"?:\\$*", 0},
        WildcardCase{L"F:\\logs\\x.log", L"F:\\*.log", 1}, WildcardCase{L"F:\\x.log.txt", L"F:\\*.log", 0},
        WildcardCase{L"aXbXc", L"a*b*c", 1}, WildcardCase{L"abcb", L"*b", 1}, WildcardCase{L"abc", L"*b", 0},
        // A star in the text is an ordinary character that a star in the mask meets as equal.
        WildcardCase{L"*x", L"*x", 1}, WildcardCase{L"*ab", L"*b", 0}));

TEST(WildcardMatch, MissingStringsNeverMatch) {
  EXPECT_EQ(WildcardMatch(nullptr, L"*"), 0);
  EXPECT_EQ(WildcardMatch(L"a", nullptr), 0);
  EXPECT_EQ(WildcardMatch(nullptr, nullptr), 0);
}

}  // namespace
