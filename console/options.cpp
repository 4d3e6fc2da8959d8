// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/options.h"

#include <cwchar>
#include <cwctype>
#include <limits>

// Turns the console's arguments into a ConsoleOptions value in two passes: the first applies
// options from left to right, the second gathers the items. Both passes must agree on which
// options swallow the next argument, the first through its own ++i and the second through
// OptionTakesValue, or a value would turn up among the items. Numbers go through OptionNumber,
// which has no failure result: text without digits reads as 0.
int32_t OptionNumber(const std::wstring& text) {
  size_t at = 0;
  while (at < text.size() && iswspace(static_cast<wint_t>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
  int64_t value = 0;
  // One above the largest int32_t, so that the digits of -2147483648 reach it exactly; the
  // positive 2147483648 becomes 2147483647.
  constexpr int64_t Limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    value = value * 10 + (text[at] - L'0');
    if (value > Limit) value = Limit;  // keeps reading digits without overflowing
  }
  if (negative) return value >= Limit ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(-value);
  return value >= Limit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
}

// -a counts the actions from 1 (analyze only); a number of 0 or below also analyzes only.
EngineAction ActionOfNumber(int32_t number) { return static_cast<EngineAction>(number > 0 ? number - 1 : number); }

bool OptionTakesValue(const std::wstring& argument) {
  return argument == L"-a" || argument == L"-s" || argument == L"-d" || argument == L"-l";
}

ConsoleOptions ParseOptions(const std::vector<std::wstring>& arguments) {
  ConsoleOptions options;
  const size_t count = arguments.size();
  for (size_t i = 0; i < count; ++i) {
    const std::wstring& argument = arguments[i];
    const bool hasValue = i + 1 < count;
    const std::wstring value = hasValue ? arguments[i + 1] : std::wstring();
    if (argument == L"-a") {
      // A trailing -a reads the empty value as 0; -a 3 gives the action numbered 2.
      options.Action = ActionOfNumber(OptionNumber(value));
      ++i;
    } else if (argument == L"-o") {
      options.Action = EngineAction::Defragment;
    } else if (argument == L"-o1") {
      options.Action = EngineAction::FastOptimize;
    } else if (argument == L"-o2") {
      options.Action = EngineAction::FullOptimize;
    } else if (argument == L"-s") {
      options.Speed = OptionNumber(value);
      ++i;
    } else if (argument == L"-d") {
      options.DebugLevel = OptionNumber(value);
      ++i;
    } else if (argument == L"-l") {
      if (hasValue) options.LogNames.push_back(value);
      ++i;
    } else if (argument == L"-h" || argument == L"/?") {
      // Leaves before the second pass, so Items stays empty when usage is asked for.
      options.ShowUsage = true;
      return options;
    }
  }
  // The items: every argument that is neither an option nor an option's value.
  for (size_t i = 0; i < count; ++i) {
    const std::wstring& argument = arguments[i];
    // Skips values here too, so the name in "-l run.log" does not become an item.
    if (OptionTakesValue(argument)) {
      ++i;
    } else if (argument.empty() || argument[0] != L'-') {
      options.Items.push_back(argument);
    }
  }
  return options;
}
