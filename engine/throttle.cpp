// SPDX-License-Identifier: GPL-2.0-or-later
// The speed throttle: sleeps so that the engine's work stays at SpeedPercent of the time elapsed
// since the volume's run began. Time asleep never counts as work.
#include "engine/throttle.h"

#include <algorithm>

#include "engine/clock.h"
#include "engine/hooks.h"

namespace {

// At 1 % one sleep can last many seconds, longer than a front end waits for a stop: the sleep is
// taken in slices, and a stop ends it after the current slice.
constexpr int64_t SleepSliceMs = 100;

void SleepUnlessStopped(int64_t milliseconds) {
  for (int64_t left = milliseconds; left > 0 && !StopRequested(); left -= SleepSliceMs) {
    EngineSleepMs(static_cast<uint32_t>(std::min(left, SleepSliceMs)));
  }
}

}  // namespace

void Throttle(DefragState* state) {
  const int32_t speed = state->SpeedPercent;
  if (speed <= 0 || speed >= 100) return;
  const int64_t now = EngineNowMs();
  state->WorkedMs += now - state->ThrottleMarkMs;
  if (state->WorkedMs == 0) return;
  const int64_t wake = state->VolumeStartMs + state->WorkedMs * 100 / speed;
  const int64_t delay = wake - now;
  // As one Sleep call would take it: the low 32 bits of the delay.
  if (delay > 0) SleepUnlessStopped(static_cast<uint32_t>(delay));
  state->ThrottleMarkMs = EngineNowMs();
}
