// SPDX-License-Identifier: GPL-2.0-or-later
// The worker thread: decides whether a run is due, runs the engine with the options of the
// settings, records the finished run and hands the screen to the alternate screen saver.
#pragma once

#include <cstdint>
#include <string>

#include "engine/front_end.h"

// What the worker calls outside itself; tests put their own in.
struct SaverWorkerCalls {
  void (*RunEngine)(const wchar_t* path, EngineAction action, int32_t speed);
  // Returns only when the program could not be started, with the text of the failure.
  std::string (*ReplaceProcessWith)(const std::wstring& path);
};

// Null restores the real calls.
void SetSaverWorkerCalls(const SaverWorkerCalls* calls);

// The thread procedure; its argument is not used. Returns 0.
int SaverWorker(void* unused);
