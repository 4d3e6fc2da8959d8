// SPDX-License-Identifier: GPL-2.0-or-later
// The CommandLine setting split by the Windows rules, and the number rule of the settings.
#include "saver/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitCommandLineTest, QuotesBackslashesAndEmptyArguments) {
  const struct {
    std::wstring Text;
    std::vector<std::wstring> Arguments;
  } cases[] = {
      {L"", {}},
      {L"   \t ", {}},
      {L"-a 1 C:", {L"-a", L"1", L"C:"}},
      {L"  -o2\t", {L"-o2"}},
      {L"-a 3 -l \"\"", {L"-a", L"3", L"-l", L""}},
      {L"\"C:\\Program Files\\x\" D:", {L"C:\\Program Files\\x", L"D:"}},
      {L"a\"b c\"d", {L"ab cd"}},
      {L"C:\\dir\\ D:\\", {L"C:\\dir\\", L"D:\\"}},        // backslashes without a quote stay
      {L"\"C:\\dir\\\\\" next", {L"C:\\dir\\", L"next"}},  // a pair before a quote gives one
      {L"a\\\"b", {L"a\"b"}},                              // an odd one makes the quote literal
      {L"a\\\\\\\"b", {L"a\\\"b"}},
      {L"\"a\"\"b\" c", {L"a\"b", L"c"}},  // "" inside quotes is one quote
      {L"\"unclosed quote", {L"unclosed quote"}},
      {L"x \"\" y", {L"x", L"", L"y"}},
  };
  for (const auto& test : cases)
    EXPECT_EQ(SplitCommandLine(test.Text), test.Arguments) << '[' << test.Text.size() << ']';
}

TEST(ParseNumberTest, SignsDigitsAndLimits) {
  const struct {
    std::wstring Text;
    int64_t Value;
  } cases[] = {{L"", 0},
               {L"x", 0},
               {L"12", 12},
               {L"  +7h", 7},
               {L"\t-3", -3},
               {L"- 3", 0},
               {L"1700000000", 1700000000},
               {L"99999999999999999999", INT64_MAX},
               {L"-99999999999999999999", INT64_MIN}};
  for (const auto& test : cases) EXPECT_EQ(ParseNumber(test.Text), test.Value);
}

}  // namespace
