// SPDX-License-Identifier: GPL-2.0-or-later
// Splitting the CommandLine setting into arguments by the Windows rules for quotes and backslashes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Arguments are separated by blanks and tabs outside quotes. A quote starts or ends a quoted part
// and is dropped; "" inside a quoted part stands for one quote. Backslashes are literal unless a
// quote follows them: then each pair gives one backslash, and an odd one left over makes the quote
// literal. The first argument follows the same rules as the others (there is no program name in
// front). An empty text gives no arguments; "" gives one empty argument.
std::vector<std::wstring> SplitCommandLine(const std::wstring& text);

// Leading white space, an optional sign, then decimal digits up to the first non-digit; no digits
// give 0. Values beyond 64 bits stop at the largest (or smallest) number.
int64_t ParseNumber(const std::wstring& text);
