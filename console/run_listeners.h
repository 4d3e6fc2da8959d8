// SPDX-License-Identifier: GPL-2.0-or-later
// Listeners to a run: what the long options need to see of the engine's reports (a status line,
// a picture, a report), told after the console's own hook has printed what it prints.
#pragma once

#include <cstdint>

#include "engine/front_end.h"

class RunListener {
 public:
  virtual ~RunListener() = default;
  virtual void OnHeadline(const char*) {}
  virtual void OnStatus(DefragState*) {}
  virtual void OnMove(ItemRecord*, uint64_t /*clusters*/, uint64_t /*fromLcn*/, uint64_t /*toLcn*/, uint64_t /*vcn*/) {}
  virtual void OnMessage(int32_t /*level*/, ItemRecord*, const char* /*text*/) {}
  virtual void OnAnalysis(DefragState*, ItemRecord*) {}
  virtual void OnPaint(DefragState*, uint64_t /*firstLcn*/, uint64_t /*endLcn*/, MapColor /*color*/) {}
};

// Listeners are told in the order they were added; they are not owned.
void AddRunListener(RunListener* listener);
void ClearRunListeners();

// The console's hooks, each followed by the listeners.
const FrontEndHooks& ListenedConsoleHooks();
