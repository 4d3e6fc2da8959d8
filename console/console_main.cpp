// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/console_main.h"

#include <cstdio>
#include <string>
#include <vector>

#include "console/console_hooks.h"
#include "console/console_log.h"
#include "console/control_handler.h"
#include "console/log_name_refusal.h"
#include "console/long_options.h"
#include "console/options.h"
#include "console/run_extras.h"
#include "console/single_instance.h"
#include "console/volume_sources.h"
#include "engine/messages.h"

// Takes the program from its arguments to its exit code: option complaints first, then the
// instance check, the log file, the parsed options and at last one engine call per volume. The
// engine and the instance check are passed in, so a caller can put its own in their place.
// ConsoleStop is read before each item and volume, so a stop takes effect between engine calls
// here.
const char* const UsageText =
    "\n"
    "VantreloCmd.exe [-a N] [-s N] [-d N] [-l \"filename\"] [items]\n"
    "\n"
    "-a N     Select an action to perform. The number N is a value from 1 to 4,\n"
    "         default is 3:\n"
    "         1 = Analyze only, do not defragment and do not optimize.\n"
    "         2 = Analyze and defragment, do not optimize.\n"
    "         3 = Analyze, defragment, and fast optimization (default).\n"
    "         4 = Analyze, defragment, and full optimization.\n"
    "-s N     Slow down to N percent (1...100) of normal speed. Default is 100.\n"
    "-d N     Select a debug level, controlling the messages that will be written\n"
    "         to the logfile. The number N is a value from 0 to 5, default is 1:\n"
    "         0 = Fatal errors.\n"
    "         1 = Warning messages [default].\n"
    "         2 = General progress messages.\n"
    "         3 = Detailed progress messages.\n"
    "         4 = Detailed file information.\n"
    "         5 = Detailed gap-finding messages.\n"
    "-l \"filename\"\n"
    "         Specify a filename for the logfile. Default is \"defrag.log\" and\n"
    "         \"windefrag.log\". Specify empty string \"\" (two double-quotes) to\n"
    "         disable the logfile.\n"
    "items    The items to be defragmented, the path to a file, directory, disk,\n"
    "         mountpoint, or volume, including removable media such as floppies,\n"
    "         USB disks, memory sticks, and other volumes that behave like a\n"
    "         harddisk. Wildcards '*' and '?' are allowed to select a set of\n"
    "         files. If the item contains a space then it must be enclosed in\n"
    "         double-quotes. Some examples: \"C:\", \"D:\\MySQL\\Data\", \"F:\\*.log\"\n";

// Returns 0 after a run, the version or the usage text, 1 when the instance check refuses, and 2
// when the dry run or the host cannot be set up.
int ConsoleMain(int argc, const wchar_t* const* argv, EngineEntry engine, InstanceCheck instanceCheck) {
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : L"");
  // Said on standard error before anything else, so that the normal output stays as it was.
  for (const std::wstring& unknown : UnknownOptions(arguments)) ErrorLine(UnknownOptionLine(unknown));
  const LongOptions longOptions = ParseLongOptions(arguments);
  for (const std::string& problem : longOptions.Problems) ErrorLine(problem);
  // Answered before the instance check and the log setup, so asking for the version deletes no
  // log.
  if (longOptions.Version) {
    fprintf(stdout, "%s\n", VersionLine().c_str());
    fflush(stdout);
    return 0;
  }

  RunExtras::ChooseOutput(longOptions);
  if (longOptions.DryRun && !StartDryRun()) return 2;
  SetFrontEndHooks(&ConsoleHooks());
  // A name left by an earlier call in this process would send the version line into that log.
  SetLogFileName(std::string());
  ConsoleLogLine(FormatMessage512("Vantrelo v%s", "3.5").c_str());

  // Level 0 during the instance check drops hook messages of level 1 and above.
  DebugLevel.store(0);
  // Must come before UseDefaultLogFile, which deletes the default log: a refused second start
  // leaves that file alone.
  if (!instanceCheck()) return 1;

  DebugLevel.store(1);
  // An earlier call ends with 2 stored here, which would make the item loop stop at once.
  ConsoleStop.store(0);
  SetLogFileName(std::string());
  UseDefaultLogFile();

  InstallControlHandler();

  const ConsoleOptions options = ParseOptions(arguments);
  DebugLevel.store(options.DebugLevel);
  PackRequested.store(longOptions.Pack ? 1 : 0);
  // Each name is applied in turn and its file deleted, so a.log then b.log deletes both and logs
  // to b.log. A refused name turns logging off until a later one is accepted.
  for (const std::wstring& name : options.LogNames) ApplyLogArgument(name, options.Items);
  if (!LogFileName().empty()) {
    const std::string problem = LogFileProblem(LogFileName());
    // Only reported; the run goes on.
    if (!problem.empty()) ErrorLine(problem);
  }
  if (options.ShowUsage || longOptions.Help) {
    ConsoleLogLine(UsageText);
    if (longOptions.Help) ConsoleLogLine(LongOptionsUsage);
    return 0;
  }

  RunExtras extras(longOptions, arguments);
  extras.Start();
  if (!PrepareHost()) return 2;
  ShowVolumeHintIfNoVolumes(!options.Items.empty());

  // A named item that was skipped still counts: the user did not ask for every disk.
  bool anyItem = false;
  for (const std::wstring& item : options.Items) {
    // Tested before anyItem is set, so a stop ahead of the first item leaves it false; the call
    // after the loop therefore tests ConsoleStop again.
    if (ConsoleStop.load() != 0) break;
    anyItem = true;
    // One item can give several volumes or none, and each gets its own engine call with the same
    // action and speed.
    for (const std::wstring& volume : ResolveItem(item)) {
      if (ConsoleStop.load() != 0) break;
      engine(volume.c_str(), options.Action, options.Speed);
    }
  }
  // The null path stands for a run without named items.
  if (!anyItem && ConsoleStop.load() == 0) engine(nullptr, options.Action, options.Speed);
  extras.Finish();

  AwaitEndByControlEvent();
  ConsoleStop.store(2);
  return 0;
}
