// SPDX-License-Identifier: GPL-2.0-or-later
// What a front end sees of the engine: the hooks it supplies, the map colours they are given, the
// process-wide words it sets and watches, and the one entry it calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/engine.h"

// The colours of the disk map, handed to PaintClusters.
enum MapColor : int32_t {
  MapFree = 0,
  MapUsed = 1,
  MapContiguous = 2,
  MapFixed = 3,
  MapFragmented = 4,
  MapMoving = 5,
  MapReserved = 6,
};

// What RunEngine is asked to do; each one includes the ones before it. Any other number runs as
// FastOptimize, and the optimize step is handed the number itself.
enum class EngineAction : int32_t {
  Analyze = 0,
  Defragment = 1,
  FastOptimize = 2,
  FullOptimize = 3,
};

// Process-wide words shared between the engine's thread and a front end's other threads.
extern std::atomic<int32_t> DebugLevel;       // highest message level shown
extern std::atomic<int32_t> RunState;         // see the RunState values below
extern std::atomic<int32_t> MapRedrawNeeded;  // the front end lost its map picture
// Not 0: full optimization ends with the packing step (the long option --pack). Set before RunEngine.
extern std::atomic<int32_t> PackRequested;

// RunEngine changes Idle to Running on entry and sets Idle on return. A front end asks for a stop
// by changing Running to StopRequested; StopRequested stored while no engine runs makes the next
// RunEngine return at once, so a stop asked between two items is not lost.
inline constexpr int32_t RunStateRunning = 0;
inline constexpr int32_t RunStateStopRequested = 1;
inline constexpr int32_t RunStateIdle = 2;

// What a front end supplies. All hooks are called on the engine's thread. Texts are narrow
// (ANSI code page on Windows, UTF-8 elsewhere).
struct FrontEndHooks {
  void (*LogLine)(const char* text);
  void (*ShowHeadline)(const char* text);  // text may be null: wipe the map only
  void (*ReportStatus)(DefragState* state);
  void (*ReportMove)(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn);
  void (*ReportMessage)(int32_t level, ItemRecord* item, const char* text);
  void (*ReportAnalysis)(DefragState* state, ItemRecord* item);
  void (*PaintClusters)(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color);
};

// Installs the hooks to call; null installs silent ones. Done before calling RunEngine.
void SetFrontEndHooks(const FrontEndHooks* hooks);

// The one entry of the engine, run on the caller's thread. path may be null or empty: every disk.
void RunEngine(const wchar_t* path, EngineAction action, int32_t speed);
