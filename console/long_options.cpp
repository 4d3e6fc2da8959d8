// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/long_options.h"

#include <cerrno>
#include <cstdlib>

#include "console/options.h"
#include "engine/text.h"

#ifndef VANTRELO_VERSION
// Used when the build passes no version of its own, so that the code still compiles.
#define VANTRELO_VERSION "unknown"
#endif
#ifndef VANTRELO_GIT_DESCRIPTION
#define VANTRELO_GIT_DESCRIPTION ""
#endif

const char* const LongOptionsUsage =
    "Long options:\n"
    "--help            Print this text and exit.\n"
    "--version         Print the version and exit.\n"
    "--progress=WHEN   A status line on standard error: auto (on a terminal, the\n"
    "                  default), always, or never.\n"
    "--map=FILE.png    Write a picture of each volume's clusters before and after\n"
    "                  the run (the second volume to FILE-D.png, and so on).\n"
    "--report=FILE     Write a JSON report of the run (\"-\" for standard output;\n"
    "                  the normal output then goes to standard error).\n"
    "--time-limit=S    Stop after S seconds, as a stop by signal does.\n"
    "--list-fragmented Print every fragmented item after the analysis.\n"
    "--dry-run         Run against a copy-on-write overlay: nothing is written.\n"
    "--pack            After full optimization (-a 4), move whole files so that\n"
    "                  the free space ends in one piece after the data.\n";

namespace {

// TakesValue is strict both ways: a value is either required or not allowed.
struct Known {
  const wchar_t* Name;
  bool TakesValue;
};

// Lookup decides from this table what is known. A new option needs an entry here as well as a
// branch in ParseLongOptions; with the branch alone it would be reported as unknown.
const Known KnownLongOptions[] = {
    {L"--help", false},  {L"--version", false},   {L"--progress", true},         {L"--map", true},
    {L"--report", true}, {L"--time-limit", true}, {L"--list-fragmented", false}, {L"--dry-run", false},
    {L"--pack", false},
};

// The name part of --name or --name=value, and whether a value was given.
std::wstring NameOf(const std::wstring& argument, std::wstring* value, bool* hasValue) {
  // Splits at the first equals sign, so a value may contain more of them: "--map=a=b.png" gives
  // the value "a=b.png".
  const size_t equals = argument.find(L'=');
  *hasValue = equals != std::wstring::npos;
  *value = *hasValue ? argument.substr(equals + 1) : std::wstring();
  return *hasValue ? argument.substr(0, equals) : argument;
}

// Finds the entry whose name and use of a value both fit, or null. "--map=x.png" is found; "--map"
// and "--help=x" are not, and so end up among the unknown options.
const Known* Lookup(const std::wstring& argument) {
  if (argument.rfind(L"--", 0) != 0) return nullptr;
  std::wstring value;
  bool hasValue = false;
  const std::wstring name = NameOf(argument, &value, &hasValue);
  for (const Known& known : KnownLongOptions) {
    if (name == known.Name && hasValue == known.TakesValue) return &known;
  }
  return nullptr;
}

bool IsShortOption(const std::wstring& argument) {
  return OptionTakesValue(argument) || argument == L"-o" || argument == L"-o1" || argument == L"-o2" ||
         argument == L"-h";
}

// Calls visit for every argument that stands as an option, skipping the short options' values.
template <typename Visit>
void ForEachOption(const std::vector<std::wstring>& arguments, Visit visit) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (OptionTakesValue(argument)) {
      // Steps over the value here and over the option itself in the loop header. The value is
      // therefore not visited even when it begins with a dash.
      ++i;
      continue;
    }
    if (!argument.empty() && argument[0] == L'-') visit(argument);
  }
}

// Takes the text only if all of it is a positive decimal number. "90" sets 90, while "90s", "0"
// and a number too large for long long each add a line to Problems.
void ReadSeconds(const std::wstring& text, LongOptions* options) {
  const std::string narrow = NarrowText(text.c_str());
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like a bad number.
  errno = 0;
  const long long seconds = strtoll(narrow.c_str(), &end, 10);
  if (narrow.empty() || *end != 0 || errno != 0 || seconds <= 0) {
    options->Problems.push_back("VantreloCmd: --time-limit needs a whole number of seconds above 0, not '" + narrow +
                                "'; no time limit is set");
    return;
  }
  options->TimeLimitSeconds = seconds;
}

}  // namespace

// Goes through the arguments once and fills the options in command-line order, so a later --map or
// --report replaces an earlier one. A bad value for --progress adds a line to Problems and leaves
// the mode as it was.
LongOptions ParseLongOptions(const std::vector<std::wstring>& arguments) {
  LongOptions options;
  ForEachOption(arguments, [&](const std::wstring& argument) {
    // Past this check the name is in the table and has a value exactly when it takes one, so the
    // branches below need not test hasValue.
    if (Lookup(argument) == nullptr) return;
    std::wstring value;
    bool hasValue = false;
    const std::wstring name = NameOf(argument, &value, &hasValue);
    const std::string text = NarrowText(value.c_str());
    if (name == L"--help") {
      options.Help = true;
    } else if (name == L"--version") {
      options.Version = true;
    } else if (name == L"--progress") {
      if (value == L"auto") {
        options.Progress = ProgressMode::Auto;
      } else if (value == L"always") {
        options.Progress = ProgressMode::Always;
      } else if (value == L"never") {
        options.Progress = ProgressMode::Never;
      } else {
        options.Problems.push_back("VantreloCmd: --progress takes auto, always or never, not '" + text + "'");
      }
    } else if (name == L"--map") {
      options.MapPath = text;
    } else if (name == L"--report") {
      options.ReportPath = text;
    } else if (name == L"--time-limit") {
      ReadSeconds(value, &options);
    } else if (name == L"--list-fragmented") {
      options.ListFragmented = true;
    } else if (name == L"--dry-run") {
      options.DryRun = true;
    } else if (name == L"--pack") {
      options.Pack = true;
    }
  });
  return options;
}

// Works on the form as well as the name: "--progress" without a value is listed here, whereas
// "--progress=fast" is a known option with a bad value and goes to Problems instead.
std::vector<std::wstring> UnknownOptions(const std::vector<std::wstring>& arguments) {
  std::vector<std::wstring> unknown;
  ForEachOption(arguments, [&](const std::wstring& argument) {
    if (!IsShortOption(argument) && Lookup(argument) == nullptr) unknown.push_back(argument);
  });
  return unknown;
}

std::string UnknownOptionLine(const std::wstring& option) {
  return "VantreloCmd: ignoring unknown option '" + NarrowText(option.c_str()) + "'; see -h";
}

std::string ProgramVersion() { return VANTRELO_VERSION; }

std::string GitDescription() { return VANTRELO_GIT_DESCRIPTION; }

std::string VersionLine() {
  std::string line = "VantreloCmd " + ProgramVersion();
  const std::string description = GitDescription();
  if (!description.empty()) line += " (" + description + ")";
  return line;
}
