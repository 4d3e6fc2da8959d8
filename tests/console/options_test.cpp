// SPDX-License-Identifier: GPL-2.0-or-later
// The command line: values, consumed arguments, the -o shorthands, ignored options, item order.
#include "console/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// Feeds argument lists to ParseOptions and compares the fields of the resulting ConsoleOptions
// with a table of expected values. Each table row becomes one test of its own, named after the
// row's text, and the parsing starts afresh for each, so rows share no state. The number
// conversion behind the option values is checked apart from this, by direct calls to OptionNumber.
struct OptionCase {
  const char* Name;
  std::vector<std::wstring> Arguments;
  int32_t Action;
  int32_t Speed;
  int32_t Debug;
  std::vector<std::wstring> LogNames;
  bool Usage;
  std::vector<std::wstring> Items;
};

// The first row shows the defaults: action 2, speed 100, debug level 1. A value above 0 after -a
// is lowered by one, so "4" gives 3 and "9" gives 8, while 0 and -3 stay. As last argument, -a and
// -s read as 0, but -l adds no name.
const OptionCase OptionCases[] = {
    {"no arguments", {}, 2, 100, 1, {}, false, {}},
    {"analyze only", {L"-a", L"1", L"C:"}, 0, 100, 1, {}, false, {L"C:"}},
    {"item before option", {L"C:", L"-a", L"1"}, 0, 100, 1, {}, false, {L"C:"}},
    {"full optimization", {L"-a", L"4"}, 3, 100, 1, {}, false, {}},
    {"action zero stays", {L"-a", L"0"}, 0, 100, 1, {}, false, {}},
    {"negative action stays", {L"-a", L"-3"}, -3, 100, 1, {}, false, {}},
    {"no digits give zero", {L"-a", L"x"}, 0, 100, 1, {}, false, {}},
    {"large action lowered", {L"-a", L"9"}, 8, 100, 1, {}, false, {}},
    {"blanks, sign, trailing text", {L"-a", L"  +3abc"}, 2, 100, 1, {}, false, {}},
    {"action as last argument", {L"C:", L"-a"}, 0, 100, 1, {}, false, {L"C:"}},
    {"speed as last argument", {L"-s"}, 2, 0, 1, {}, false, {}},
    {"speed and debug", {L"-s", L"50", L"-d", L"5"}, 2, 50, 5, {}, false, {}},
    {"out of range saturates",
     {L"-s", L"99999999999", L"-d", L"-99999999999"},
     2,
     2147483647,
     -2147483647 - 1,
     {},
     false,
     {}},
    {"-o", {L"-o"}, 1, 100, 1, {}, false, {}},
    {"-o1", {L"-o1"}, 2, 100, 1, {}, false, {}},
    {"-o2", {L"-o2"}, 3, 100, 1, {}, false, {}},
    {"the last action wins", {L"-o2", L"-a", L"2", L"-o"}, 1, 100, 1, {}, false, {}},
    {"unknown option ignored", {L"-x", L"C:", L"-O", L"-A"}, 2, 100, 1, {}, false, {L"C:"}},
    {"options are case-sensitive and whole", {L"-a1", L"-S", L"50"}, 2, 100, 1, {}, false, {L"50"}},
    {"a value is consumed whatever it is", {L"-a", L"-h", L"-d", L"C:", L"D:"}, 0, 100, 0, {}, false, {L"D:"}},
    {"a value that looks like an item", {L"-l", L"C:", L"D:"}, 2, 100, 1, {L"C:"}, false, {L"D:"}},
    {"empty item", {L""}, 2, 100, 1, {}, false, {L""}},
    {"items keep their order",
     {L"D:\\x", L"-d", L"2", L"C:", L"E:\\*.log"},
     2,
     100,
     2,
     {},
     false,
     {L"D:\\x", L"C:", L"E:\\*.log"}},
    {"every log name in order",
     {L"-l", L"a.log", L"-l", L"", L"-l", L"b.log"},
     2,
     100,
     1,
     {L"a.log", L"", L"b.log"},
     false,
     {}},
    {"log as last argument has no name", {L"-l"}, 2, 100, 1, {}, false, {}},
    {"usage", {L"-h"}, 2, 100, 1, {}, true, {}},
    {"usage by /?", {L"C:", L"/?"}, 2, 100, 1, {}, true, {}},
    {"options before usage apply", {L"-l", L"", L"-d", L"3", L"-h", L"-d", L"5"}, 2, 100, 3, {L""}, true, {}},
    {"a slash option is an item", {L"/a"}, 2, 100, 1, {}, false, {L"/a"}},
};

// googletest finds this overload by the argument's type and uses it in failure messages; without
// it a row would be shown as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.Name; }

class OptionTable : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, ReadsAsDocumented) {
  const OptionCase& c = GetParam();
  const ConsoleOptions o = ParseOptions(c.Arguments);
  EXPECT_EQ(static_cast<int32_t>(o.Action), c.Action);
  EXPECT_EQ(o.Speed, c.Speed);
  EXPECT_EQ(o.DebugLevel, c.Debug);
  EXPECT_EQ(o.LogNames, c.LogNames);
  EXPECT_EQ(o.ShowUsage, c.Usage);
  // With usage the items are left open: the row for /? passes C: first yet lists no items.
  if (!c.Usage) {
    EXPECT_EQ(o.Items, c.Items);
  }
}

std::string CaseName(const testing::TestParamInfo<OptionCase>& info) {
  std::string name;
  // googletest takes only letters, digits and underscores in these names, so "-o1" becomes "_o1".
  // Names must also stay unique after the replacement. The cast keeps std::isalnum defined for
  // negative char values.
  for (const char* p = info.param.Name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Console, OptionTable, testing::ValuesIn(OptionCases), CaseName);

// White space before the number is skipped, but a sign must touch its digits: "- 5" gives 0.
// Values beyond 32 bits stop at the nearest limit, and a digit outside ASCII counts as no digit.
TEST(OptionNumber, ReadsLikeTheWideStringConversion) {
  const struct {
    const wchar_t* Text;
    int32_t Value;
  } cases[] = {{L"", 0},
               {L"12", 12},
               {L"\t\n 7", 7},
               {L"-0", 0},
               {L"+", 0},
               {L"- 5", 0},
               {L"3.9", 3},
               {L"2147483647", 2147483647},
               {L"-2147483648", -2147483647 - 1},
               {L"2147483648", 2147483647},
               {L"00000000000000000042", 42},
               {L"\x0665", 0}};
  // The message is the code of the text's first character, 0 for the empty text.
  for (const auto& c : cases) EXPECT_EQ(OptionNumber(c.Text), c.Value) << static_cast<int>(c.Text[0]);
}

}  // namespace
