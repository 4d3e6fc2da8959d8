// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/clock.h"

#include <chrono>

#include "platform/win_api.h"

namespace {

int64_t WallClockMs() {
  // FILETIME counts 100 ns units since 1601.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t TicksFrom1601To1970 = 116444736000000000ULL;
  return static_cast<int64_t>((ticks - TicksFrom1601To1970) / 10000);
}

// A steady clock, counted from the time of day of its first reading (milliseconds since 1970), so
// that its seconds still read like the wall clock's.
int64_t SystemNowMs() {
  using Steady = std::chrono::steady_clock;
  static const Steady::time_point started = Steady::now();
  static const int64_t startedWallMs = WallClockMs();
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
  return startedWallMs + since.count();
}

void SystemSleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

const EngineClock SystemClock = {SystemNowMs, SystemSleepMs};
const EngineClock* CurrentClock = &SystemClock;

}  // namespace

void SetEngineClock(const EngineClock* clock) { CurrentClock = clock ? clock : &SystemClock; }

int64_t EngineNowMs() { return CurrentClock->NowMs(); }

void EngineSleepMs(uint32_t milliseconds) { CurrentClock->SleepMs(milliseconds); }
