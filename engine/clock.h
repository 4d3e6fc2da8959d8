// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's clock and sleep, replaceable so that tests need not wait.
#pragma once

#include <cstdint>

struct EngineClock {
  // Milliseconds on a clock that only moves forward: setting the system's time of day during a run
  // must neither stretch a throttle sleep nor stop a search deadline from coming.
  int64_t (*NowMs)();
  void (*SleepMs)(uint32_t milliseconds);
};

// Installs a clock; null restores the system clock.
void SetEngineClock(const EngineClock* clock);
int64_t EngineNowMs();
void EngineSleepMs(uint32_t milliseconds);
