// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/saver_worker.h"

#include <limits>
#include <vector>

#include "engine/clock.h"
#include "engine/text.h"
#include "saver/command_line.h"
#include "saver/saver_host.h"
#include "saver/saver_library.h"
#include "saver/saver_log.h"
#include "saver/saver_state.h"
#include "saver/settings.h"

namespace {

// Turns the stored text settings into engine runs. SaverWorker compares the last run's time with
// the clock, splits the command line, reads its options in one pass and runs its items in a
// second; both passes skip option values through TakesValue. The closing flag is polled between
// steps, so a destroyed window keeps further runs from starting. A run that was not cut short
// stores its finish time, and then StartAlternate gets its turn, as it also does when no run was
// due.
const SaverWorkerCalls RealCalls = {RunEngine, ReplaceProcessWith};
const SaverWorkerCalls* Calls = &RealCalls;

// The window stores 0 before it starts the worker and 2 on WM_DESTROY, so any nonzero value means
// stop.
bool Closing() { return SaverClosing.load() != 0; }

int64_t NowSeconds() { return EngineNowMs() / 1000; }

// Clamps instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int32_t ToInt32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// True when the last run is old enough: LastRun + wait < now, without overflowing.
bool RunIsDue(int64_t lastRun, int64_t hours, int64_t now) {
  // The largest hour count whose product with 3600 still fits in 64 bits.
  constexpr int64_t Limit = std::numeric_limits<int64_t>::max() / 3600;
  if (hours > Limit) hours = Limit;
  if (hours < -Limit) hours = -Limit;
  // Zero hours still means one hour. With 24 hours the wait is 86400 seconds: a last run at 1000
  // is not yet due at 87400, but is at 87401, because the comparison is strict.
  const int64_t wait = hours != 0 ? hours * 3600 : 3600;
  return lastRun < now - wait;
}

// The log named by -l: converted to the narrow text of the platform. A name that would have to be
// cut or changed, or that names a block device, is not used: -l deletes what it names.
void UseLogArgument(const std::wstring& value) {
  // Converting the name back and comparing it with the original catches characters that the narrow
  // text cannot hold.
  const std::string name = NarrowText(value.c_str());
  if (name.size() > LogNameLimit || WideText(name.c_str()) != value || NamesABlockDevice(name)) {
    Saver.LogFileName.clear();
    return;
  }
  Saver.LogFileName = name;
  if (!name.empty()) DeleteFileA(name.c_str());
}

// ReadOptions and RunItems must agree on this list. If one of them missed an option, its value
// would be taken for an item to run.
bool TakesValue(const std::wstring& argument) {
  return argument == L"-a" || argument == L"-s" || argument == L"-d" || argument == L"-l";
}

struct RunOptions {
  EngineAction Action = EngineAction::FastOptimize;
  int32_t Speed = 100;
};

// Later options override earlier ones. The defaults stand when nothing is given, and the pack flag
// is cleared first so that an earlier command line cannot leave it set.
RunOptions ReadOptions(const std::vector<std::wstring>& arguments) {
  RunOptions options;
  PackRequested.store(0);
  for (size_t k = 0; k < arguments.size(); ++k) {
    const std::wstring& argument = arguments[k];
    const bool hasValue = k + 1 < arguments.size();
    const std::wstring value = hasValue ? arguments[k + 1] : std::wstring();
    if (argument == L"-a") {
      const int32_t number = ToInt32(ParseNumber(value));
      // Positive numbers count from one and the enumeration from zero: "-a 3" gives 2, while "-a
      // 1" and "-a 0" both give 0. Negative numbers pass unchanged.
      options.Action = static_cast<EngineAction>(number > 0 ? number - 1 : number);
    } else if (argument == L"-o") {
      options.Action = EngineAction::Defragment;
    } else if (argument == L"-o1") {
      options.Action = EngineAction::FastOptimize;
    } else if (argument == L"-o2") {
      options.Action = EngineAction::FullOptimize;
    } else if (argument == L"-s") {
      options.Speed = ToInt32(ParseNumber(value));
    } else if (argument == L"-d") {
      DebugLevel.store(ToInt32(ParseNumber(value)));
    } else if (argument == L"-l") {
      // Without a value the log stays as it was.
      if (hasValue) UseLogArgument(value);
    } else if (argument == L"--pack") {
      PackRequested.store(1);
    }
    // Steps over the value even when it looks like an option: in "-s -o2" the second word is the
    // speed's value and does not choose an action.
    if (TakesValue(argument)) ++k;
  }
  return options;
}

// Runs every item of the arguments; false when none was an item.
bool RunItems(const std::vector<std::wstring>& arguments, const RunOptions& options) {
  bool ranAny = false;
  for (size_t k = 0; k < arguments.size(); ++k) {
    if (Closing()) break;
    const std::wstring& argument = arguments[k];
    if (TakesValue(argument)) {
      ++k;
      continue;
    }
    if (argument.empty() || argument[0] == L'-') continue;
    // Set before the item is resolved, so an item that resolves to nothing still counts and does
    // not set off the run without a path.
    ranAny = true;
    for (const std::wstring& item : ResolveSaverItem(argument)) {
      if (Closing()) break;
      Calls->RunEngine(item.c_str(), options.Action, options.Speed);
    }
  }
  return ranAny;
}

// Compares without regard to the case of the letters a to z only; other characters must match
// exactly. An empty own path matches nothing.
bool SameProgram(const std::wstring& path, const std::wstring& own) {
  if (own.empty() || path.size() != own.size()) return false;
  for (size_t k = 0; k < path.size(); ++k) {
    auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    if (fold(path[k]) != fold(own[k])) return false;
  }
  return true;
}

void StartAlternate() {
  if (fChildPreview) return;
  const std::wstring alternate = ReadSetting(L"AlternateScreenSaver");
  if (alternate.empty()) return;  // the window stays black
  // Without this test the saver could replace itself with itself over and over. Both forms are
  // compared because the setting may hold either one.
  if (SameProgram(alternate, Saver.ModuleLongPath) || SameProgram(alternate, Saver.ModuleShortPath)) return;
  const std::string shown = NarrowText(alternate.c_str());
  SaverLogLine(FormatMessage512("Starting alternate screensaver: %s", shown.c_str()).c_str());
  // On success this call does not return, so the line before it is logged first and the line after
  // it is reached only on failure.
  const std::string failure = Calls->ReplaceProcessWith(alternate);
  SaverLogLine(FormatMessage512("Error starting alternate screensaver: %s\n", failure.c_str()).c_str());
}

}  // namespace

// Keeps the pointer, not a copy: the struct must outlive the worker's use of it, and it should be
// set before the thread starts, since the pointer is not atomic.
void SetSaverWorkerCalls(const SaverWorkerCalls* calls) { Calls = calls != nullptr ? calls : &RealCalls; }

int SaverWorker(void*) {
  const int64_t lastRun = ParseNumber(ReadSetting(L"LastRun"));
  const int64_t hours = ParseNumber(ReadSetting(L"HoursToWait"));
  if (Closing()) return 0;
  if (RunIsDue(lastRun, hours, NowSeconds())) {
    const std::wstring commandLine = ReadSetting(L"CommandLine");
    const std::vector<std::wstring> arguments = SplitCommandLine(commandLine);
    const RunOptions options = ReadOptions(arguments);
    {
      // Held from preparing the host to releasing it, so that two workers cannot use the host at
      // once.
      std::lock_guard<std::timed_mutex> hold(SaverHostLock());
      if (!PrepareSaverHost()) return 0;
      // RunItems also returns false when closing stopped it before the first item, hence the
      // second look at the flag before the run without a path.
      if (!RunItems(arguments, options) && !Closing()) Calls->RunEngine(nullptr, options.Action, options.Speed);
      ReleaseSaverHost();
    }
    // An interrupted run leaves LastRun as it was, so it is due again at the next start. A preview
    // does not record its run either.
    if (Closing() || fChildPreview) return 0;
    WriteSetting(L"LastRun", std::to_wstring(static_cast<unsigned long long>(NowSeconds())));
    if (Closing()) return 0;
  }
  StartAlternate();
  return 0;
}
