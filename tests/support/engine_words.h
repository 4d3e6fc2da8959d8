// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's process-wide words set for one test and put back as they were when it ends.
#pragma once

#include <cstdint>

#include "engine/front_end.h"

namespace testsupport {

class EngineWords {
 public:
  EngineWords()
      : debugLevel_(DebugLevel.load()), runState_(RunState.load()), mapRedrawNeeded_(MapRedrawNeeded.load()) {}
  explicit EngineWords(int32_t debugLevel, int32_t runState = RunStateIdle) : EngineWords() {
    DebugLevel.store(debugLevel);
    RunState.store(runState);
  }
  ~EngineWords() {
    DebugLevel.store(debugLevel_);
    RunState.store(runState_);
    MapRedrawNeeded.store(mapRedrawNeeded_);
  }
  EngineWords(const EngineWords&) = delete;
  EngineWords& operator=(const EngineWords&) = delete;

 private:
  int32_t debugLevel_;
  int32_t runState_;
  int32_t mapRedrawNeeded_;
};

}  // namespace testsupport
