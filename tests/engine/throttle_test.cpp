// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/throttle.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/clock.h"
#include "engine/hooks.h"
#include "platform/posix/wall_clock.h"
#include "tests/support/engine_words.h"

namespace {

// A clock that only moves when the test or a sleep moves it.
int64_t FakeNow = 0;
std::vector<uint32_t> Sleeps;

int64_t StopAfterSleeps = -1;  // asks for a stop once this many sleeps were taken; -1: never

int64_t FakeNowMs() { return FakeNow; }
void FakeSleepMs(uint32_t milliseconds) {
  Sleeps.push_back(milliseconds);
  FakeNow += milliseconds;
  if (static_cast<int64_t>(Sleeps.size()) == StopAfterSleeps) RunState.store(RunStateStopRequested);
}

int64_t Slept() { return std::accumulate(Sleeps.begin(), Sleeps.end(), int64_t{0}); }
const EngineClock FakeClock = {FakeNowMs, FakeSleepMs};

class ThrottleTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeNow = 1'000'000;
    Sleeps.clear();
    StopAfterSleeps = -1;
    SetEngineClock(&FakeClock);
    state_.VolumeStartMs = FakeNow;
    state_.ThrottleMarkMs = FakeNow;
    state_.WorkedMs = 0;
  }
  void TearDown() override { SetEngineClock(nullptr); }

  testsupport::EngineWords words_{DebugLevel.load(), RunStateRunning};
  DefragState state_{};
};

TEST_F(ThrottleTest, FullSpeedNeverSleepsNorTouchesTheTimes) {
  for (int32_t speed : {100, 0, 150, -5, INT32_MIN}) {
    SCOPED_TRACE(speed);
    state_.SpeedPercent = speed;
    FakeNow += 2000;
    Throttle(&state_);
    EXPECT_TRUE(Sleeps.empty());
    EXPECT_EQ(state_.WorkedMs, 0);
    EXPECT_EQ(state_.ThrottleMarkMs, state_.VolumeStartMs);
  }
}

TEST_F(ThrottleTest, SleepsUntilTheWorkIsThePercentageOfTheElapsedTime) {
  struct Case {
    int32_t speed;
    int64_t workedMs;
    uint32_t sleepMs;
  };
  const Case cases[] = {
      {50, 2000, 2000},  // until 4,000 ms after the start
      {25, 2000, 6000},  // until four times the work
      {99, 990, 10},     // 990 * 100 / 99 = 1000
      {1, 3, 297},       // 3 * 100 / 1 = 300
      {3, 1000, 32333},  // the division truncates: 1000 * 100 / 3 = 33333
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    SetUp();
    state_.SpeedPercent = c.speed;
    FakeNow += c.workedMs;
    Throttle(&state_);
    EXPECT_EQ(Slept(), c.sleepMs);
    EXPECT_EQ(state_.WorkedMs, c.workedMs);
    // The mark is read after the sleep, so the sleep does not count as work next time.
    EXPECT_EQ(state_.ThrottleMarkMs, FakeNow);
    EXPECT_EQ(FakeNow, state_.VolumeStartMs + c.workedMs * 100 / c.speed);
  }
}

TEST_F(ThrottleTest, NoWorkYetLeavesTheMarkAlone) {
  state_.SpeedPercent = 50;
  Throttle(&state_);
  Throttle(&state_);
  EXPECT_TRUE(Sleeps.empty());
  EXPECT_EQ(state_.WorkedMs, 0);
  EXPECT_EQ(state_.ThrottleMarkMs, state_.VolumeStartMs);
}

TEST_F(ThrottleTest, AheadOfScheduleMovesTheMarkWithoutSleeping) {
  // Time before the mark (say, waiting outside the throttle) is not work: no sleep is due.
  state_.SpeedPercent = 50;
  state_.ThrottleMarkMs = state_.VolumeStartMs + 5000;
  FakeNow = state_.ThrottleMarkMs + 100;
  Throttle(&state_);
  EXPECT_TRUE(Sleeps.empty());
  EXPECT_EQ(state_.WorkedMs, 100);
  EXPECT_EQ(state_.ThrottleMarkMs, FakeNow);
}

TEST_F(ThrottleTest, ALongRunKeepsToItsShare) {
  // Uneven bursts of work between calls: at the end the elapsed time is the work stretched to
  // 100 / SpeedPercent, and the sleeps add up to the rest.
  for (int32_t speed : {10, 33, 50, 80}) {
    SCOPED_TRACE(speed);
    SetUp();
    state_.SpeedPercent = speed;
    int64_t worked = 0;
    int64_t slept = 0;
    for (int i = 0; i < 200; i++) {
      const int64_t burst = (i * 37) % 23;
      FakeNow += burst;
      worked += burst;
      Throttle(&state_);
    }
    slept = Slept();
    EXPECT_EQ(state_.WorkedMs, worked);
    EXPECT_EQ(FakeNow - state_.VolumeStartMs, worked + slept);
    EXPECT_EQ(FakeNow, state_.VolumeStartMs + worked * 100 / speed);
  }
}

TEST_F(ThrottleTest, ALongSleepIsTakenInSlicesThatAStopEnds) {
  // At 1 % three seconds of work ask for almost five minutes of sleep.
  state_.SpeedPercent = 1;
  FakeNow += 3000;
  Throttle(&state_);
  EXPECT_EQ(Slept(), 297'000);
  EXPECT_EQ(Sleeps.size(), 2970u);
  for (uint32_t ms : Sleeps) EXPECT_LE(ms, 100u);

  // A stop asked during the sleep is seen after the slice in progress.
  SetUp();
  state_.SpeedPercent = 1;
  FakeNow += 3000;
  StopAfterSleeps = 3;
  Throttle(&state_);
  EXPECT_EQ(Sleeps.size(), 3u);
  EXPECT_EQ(state_.ThrottleMarkMs, FakeNow);
  EXPECT_EQ(state_.WorkedMs, 3000);
}

// The engine's own clock goes on evenly when the time of day is set forward or back.
TEST(EngineClockTest, IgnoresTheTimeOfDayBeingSet) {
  SetEngineClock(nullptr);
  for (const int64_t shift : {int64_t{3'600'000}, int64_t{-7'200'000}}) {
    SCOPED_TRACE(shift);
    const int64_t before = EngineNowMs();
    posix::SetWallClockOffsetMs(shift);
    const int64_t after = EngineNowMs();
    posix::SetWallClockOffsetMs(0);
    EXPECT_GE(after, before);
    EXPECT_LT(after - before, 1000);
  }
}

}  // namespace
