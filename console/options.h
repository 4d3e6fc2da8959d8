// SPDX-License-Identifier: GPL-2.0-or-later
// The console's command line, read as a pure function of the arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/front_end.h"

struct ConsoleOptions {
  EngineAction Action = EngineAction::FastOptimize;
  int32_t Speed = 100;     // percent of full speed
  int32_t DebugLevel = 1;  // highest message level shown
  // Every -l value in command-line order; the last one is the log name, and each non-empty one
  // is deleted when it is read. A -l without a value leaves the log name as it was.
  std::vector<std::wstring> LogNames;
  bool ShowUsage = false;           // -h or /? was read; the options after it were not
  std::vector<std::wstring> Items;  // in command-line order
};

// Reads the arguments after the program name: all options first, then the items.
ConsoleOptions ParseOptions(const std::vector<std::wstring>& arguments);

// A decimal value as the standard wide-string-to-integer conversion reads it: blanks skipped, an
// optional sign, digits up to the first non-digit; no digits give 0. Out-of-range values saturate.
int32_t OptionNumber(const std::wstring& text);

// The action that -a N selects.
EngineAction ActionOfNumber(int32_t number);

// True for the options that consume the next argument.
bool OptionTakesValue(const std::wstring& argument);
