// SPDX-License-Identifier: GPL-2.0-or-later
// The screen saver's log file: its name from the program's own path and its timestamped lines.
#pragma once

#include <string>

// The log name for a program path: everything from the first ".exe" (any case) on becomes
// ".log"; without one the same with the first ".scr"; with neither, empty (no log).
std::string LogNameForProgram(const std::string& programPath);

// Appends one timestamped line to the log when there is one; a log that cannot be opened is
// skipped for that line.
void SaverLogLine(const char* text);
