// SPDX-License-Identifier: GPL-2.0-or-later
// The console's LogLine: standard output, and the log file when one is named.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Prints the text (a line break added when it holds none) and appends it as one time-stamped
// line to the log file, when a log file name is set.
void ConsoleLogLine(const char* text);

// One line on standard error, for what a user of the host should hear of but the console's own
// output must not show. Never logged.
void ErrorLine(const std::string& text);

// Called around every printed line (ConsoleLogLine and ErrorLine), so that a status line on the
// terminal can be taken away before the line and drawn again after it; null for none.
struct LineGuard {
  void (*BeforeLine)();
  void (*AfterLine)();
};
void SetLineGuard(const LineGuard* guard);

// The log file name; empty means no log file.
void SetLogFileName(const std::string& name);
const std::string& LogFileName();

// Where ConsoleLogLine prints; null restores standard output.
void SetConsoleOutput(FILE* output);

// The default log name of a program file: the path up to its first ".exe" (any case) with ".log"
// in its place, the rest dropped. Empty when the path holds no ".exe".
std::string DefaultLogName(const std::string& programPath);

// Derives the default log name from the program's own file and deletes that file.
void UseDefaultLogFile();

// Converts a -l value to the narrow log name. Fails (and leaves *name empty) when the value is
// longer than 259 bytes or holds characters the code page cannot hold: a cut or substituted name
// would name, and delete, some other file.
bool LogNameFromArgument(const std::wstring& value, std::string* name);

// Applies one -l value: sets the log name and deletes that file at once. A value that cannot be
// used, or that names a volume or the store of one (the run's items and drives among them),
// disables the log file and says so.
void ApplyLogArgument(const std::wstring& value, const std::vector<std::wstring>& items = {});
