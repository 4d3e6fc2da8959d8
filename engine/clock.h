// The engine's wall clock and sleep, replaceable so that tests need not wait.
#pragma once

#include <cstdint>

struct EngineClock {
  int64_t (*NowMs)();  // milliseconds since 1970-01-01 UTC
  void (*SleepMs)(uint32_t milliseconds);
};

// Installs a clock; null restores the system clock.
void SetEngineClock(const EngineClock* clock);
int64_t EngineNowMs();
void EngineSleepMs(uint32_t milliseconds);
