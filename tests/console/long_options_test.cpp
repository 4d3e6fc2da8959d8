// SPDX-License-Identifier: GPL-2.0-or-later
// The long options: what they set, which dash arguments are named as unknown, and that the short
// options read the same with them as without them.
#include "console/long_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/options.h"

namespace {

// Runs argument lists through the long-option parser and the short-option parser and checks that
// neither disturbs the other. Each table row gives the arguments, the ones expected back as
// unknown, in order, and how many bad values should be reported. The parameterized test feeds
// every row to both parsers; the separate tests below check the parsed values and the wording of
// the complaint.
struct LongCase {
  const char* Name;
  std::vector<std::wstring> Arguments;
  std::vector<std::wstring> Unknown;
  size_t Problems;
};

// An argument taken as the value of -l, -a or -d is never judged as an option, even when it starts
// with a dash: in "-l -q" the "-q" is a log name. A long option with a value it does not take, or
// without one it needs, counts as unknown; a known one with an unusable value counts as a problem
// instead.
const LongCase LongCases[] = {
    {"none", {L"-a", L"1", L"C:"}, {}, 0},
    {"a typo of -a 1", {L"-a1", L"disk.img"}, {L"-a1"}, 0},
    {"several, in order", {L"-x", L"C:", L"-O", L"--frobnicate", L"-A"}, {L"-x", L"-O", L"--frobnicate", L"-A"}, 0},
    {"a value is not an option", {L"-l", L"-q", L"-a", L"-z", L"-d", L"--map=x.png"}, {}, 0},
    {"known long options",
     {L"--help", L"--version", L"--progress=never", L"--map=m.png", L"--report=-", L"--time-limit=5",
      L"--list-fragmented", L"--dry-run", L"--pack"},
     {},
     0},
    {"a value where none is taken, none where one is",
     {L"--help=yes", L"--map", L"--report"},
     {L"--help=yes", L"--map", L"--report"},
     0},
    {"long options are case-sensitive", {L"--HELP", L"--Map=x"}, {L"--HELP", L"--Map=x"}, 0},
    {"a lone dash", {L"-"}, {L"-"}, 0},
    {"bad values are problems, not unknown",
     {L"--progress=sometimes", L"--time-limit=soon", L"--time-limit=0", L"--time-limit=-4", L"--time-limit=3s"},
     {},
     5},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in LongCase's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const LongCase& c, std::ostream* out) { *out << c.Name; }

class LongOptionTable : public testing::TestWithParam<LongCase> {};

TEST_P(LongOptionTable, NamesTheUnknownAndLeavesTheShortOptionsAlone) {
  const LongCase& c = GetParam();
  EXPECT_EQ(UnknownOptions(c.Arguments), c.Unknown);
  EXPECT_EQ(ParseLongOptions(c.Arguments).Problems.size(), c.Problems);
  // The console's own reading of the line does not see the long options at all.
  std::vector<std::wstring> without;
  // Drops whatever starts with two dashes, including a value such as the "--map=x.png" after -d,
  // so the comparison also covers a short option that loses its value.
  for (const std::wstring& argument : c.Arguments) {
    if (argument.rfind(L"--", 0) != 0) without.push_back(argument);
  }
  const ConsoleOptions with = ParseOptions(c.Arguments);
  const ConsoleOptions plain = ParseOptions(without);
  EXPECT_EQ(with.Action, plain.Action);
  EXPECT_EQ(with.DebugLevel, plain.DebugLevel);
  EXPECT_EQ(with.LogNames, plain.LogNames);
  EXPECT_EQ(with.Items, plain.Items);
}

// Test names may not hold spaces or punctuation, so "a typo of -a 1" becomes "a_typo_of__a_1". Two
// rows must not become equal this way, as names have to be unique. The cast matters because
// isalnum is undefined for negative values.
std::string CaseName(const testing::TestParamInfo<LongCase>& info) {
  std::string name;
  for (const char* p = info.param.Name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Console, LongOptionTable, testing::ValuesIn(LongCases), CaseName);

TEST(LongOptions, ReadTheirValues) {
  const LongOptions o = ParseLongOptions({L"--progress=always", L"--map=m.png", L"--report=r.json", L"--time-limit=90",
                                          L"--list-fragmented", L"--dry-run", L"--pack", L"C:"});
  EXPECT_EQ(o.Progress, ProgressMode::Always);
  EXPECT_EQ(o.MapPath, "m.png");
  EXPECT_EQ(o.ReportPath, "r.json");
  EXPECT_EQ(o.TimeLimitSeconds, 90);
  EXPECT_TRUE(o.ListFragmented);
  EXPECT_TRUE(o.DryRun);
  EXPECT_TRUE(o.Pack);
  EXPECT_FALSE(o.Help);
  EXPECT_FALSE(o.Version);
  // Here "--dry-run" is the value of -l, so the option stays off and the other fields show their
  // defaults.
  const LongOptions defaults = ParseLongOptions({L"-l", L"--dry-run"});
  EXPECT_EQ(defaults.Progress, ProgressMode::Auto);
  EXPECT_FALSE(defaults.DryRun);
  EXPECT_FALSE(defaults.Pack);
  EXPECT_EQ(defaults.TimeLimitSeconds, 0);
  // A repeated option keeps its last value: never followed by auto ends as Auto.
  EXPECT_EQ(ParseLongOptions({L"--progress=never", L"--progress=auto"}).Progress, ProgressMode::Auto);
}

TEST(LongOptions, UnknownLineNamesTheArgument) {
  EXPECT_EQ(UnknownOptionLine(L"-a1"), "VantreloCmd: ignoring unknown option '-a1'; see -h");
}

}  // namespace
