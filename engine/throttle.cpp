// The speed throttle: sleeps so that the engine's work stays at SpeedPercent of the time elapsed
// since the volume's run began. Time asleep never counts as work.
#include "engine/throttle.h"

#include "engine/clock.h"

void Throttle(DefragState* state) {
  const int32_t speed = state->SpeedPercent;
  if (speed <= 0 || speed >= 100) return;
  const int64_t now = EngineNowMs();
  state->WorkedMs += now - state->ThrottleMarkMs;
  if (state->WorkedMs == 0) return;
  const int64_t wake = state->VolumeStartMs + state->WorkedMs * 100 / speed;
  const int64_t delay = wake - now;
  if (delay > 0) EngineSleepMs(static_cast<uint32_t>(delay));
  state->ThrottleMarkMs = EngineNowMs();
}
