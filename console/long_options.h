// SPDX-License-Identifier: GPL-2.0-or-later
// The long options of one argument (--name or --name=value): additions for Linux habits that the
// console's own option rules ignore, so they never change what the short options do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ProgressMode { Auto, Always, Never };

struct LongOptions {
  bool Help = false;     // --help: the usage text, as -h
  bool Version = false;  // --version: one line, exit 0
  ProgressMode Progress = ProgressMode::Auto;
  std::string MapPath;           // --map=FILE.png; empty: no picture
  std::string ReportPath;        // --report=FILE.json, "-" for standard output; empty: no report
  int64_t TimeLimitSeconds = 0;  // --time-limit=SECONDS; 0: none
  bool ListFragmented = false;   // --list-fragmented
  bool DryRun = false;           // --dry-run
  bool Pack = false;             // --pack: full optimization ends with the packing step
  // One line per long option that was recognised but cannot be used as given.
  std::vector<std::string> Problems;
};

// Reads the long options among the arguments after the program name. Values of the short
// options that take one (-l --map=x) are values, not long options.
LongOptions ParseLongOptions(const std::vector<std::wstring>& arguments);

// The arguments beginning with "-" that are neither a short option, a short option's value nor a
// known long option, in command-line order: they are ignored, but the user should hear of them.
std::vector<std::wstring> UnknownOptions(const std::vector<std::wstring>& arguments);

// The line that names an unknown option on standard error.
std::string UnknownOptionLine(const std::wstring& option);

// The long options' part of --help, printed after the usage text.
extern const char* const LongOptionsUsage;

// "VantreloCmd 3.5" and the build's git description in brackets where it has one.
std::string VersionLine();
std::string ProgramVersion();  // "3.5"
std::string GitDescription();  // empty where the build had none
