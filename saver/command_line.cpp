// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/command_line.h"

#include <cstdint>
#include <limits>

std::vector<std::wstring> SplitCommandLine(const std::wstring& text) {
  std::vector<std::wstring> arguments;
  size_t at = 0;
  const size_t end = text.size();
  auto blank = [&](size_t k) { return text[k] == L' ' || text[k] == L'\t'; };
  while (true) {
    while (at < end && blank(at)) ++at;
    if (at >= end) break;
    std::wstring argument;
    bool quoted = false;
    while (at < end && (quoted || !blank(at))) {
      size_t backslashes = 0;
      while (at < end && text[at] == L'\\') ++backslashes, ++at;
      if (at < end && text[at] == L'"') {
        // Three backslashes and a quote give one backslash here, and the odd one left over makes
        // the quote literal below.
        argument.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          argument += L'"';
        } else if (quoted && at + 1 < end && text[at + 1] == L'"') {
          argument += L'"';
          ++at;
        } else {
          // The quote changes only the state, so ab"c d"e stays one argument, abc de.
          quoted = !quoted;
        }
        ++at;
        continue;
      }
      argument.append(backslashes, L'\\');
      // Backslashes may have moved at onto a blank, which outside quotes ends the argument and
      // must not be added.
      if (at < end && (quoted || !blank(at))) argument += text[at++];
    }
    arguments.push_back(argument);
  }
  return arguments;
}

int64_t ParseNumber(const std::wstring& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == L' ' || (text[at] >= L'\t' && text[at] <= L'\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
  int64_t value = 0;
  bool saturated = false;
  constexpr int64_t Largest = std::numeric_limits<int64_t>::max();
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    const int64_t digit = text[at] - L'0';
    // Tested before multiplying, so the product cannot overflow. With value 922337203685477580,
    // digit 7 still passes and gives the largest number, while digit 8 saturates.
    if (saturated || value > (Largest - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  // The smallest number itself also saturates, as its digits exceed Largest by one, and so comes
  // out exact.
  if (saturated) return negative ? std::numeric_limits<int64_t>::min() : Largest;
  return negative ? -value : value;
}
