// SPDX-License-Identifier: GPL-2.0-or-later
// The screen saver's process-wide state: one set per process, since a screen-saver process
// shows exactly one window.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/win_gui.h"

inline constexpr int StatusLineCount = 6;
inline constexpr size_t LogNameLimit = 259;  // characters before the terminator of a MAX_PATH buffer

// The off-screen picture of the whole client area and the size it was made for.
struct MapPicture {
  HDC Dc = nullptr;
  HBITMAP Bitmap = nullptr;
  HGDIOBJ FirstBitmap = nullptr;  // what the context held before ours, put back before deleting
  int Width = 0;
  int Height = 0;
};

struct SaverStateRecord {
  std::string LogFileName;  // empty: no log
  std::wstring ModuleLongPath;
  std::wstring ModuleShortPath;
  // Guards MapBitmap, StatusLines and the progress counters, on both threads.
  std::mutex MapMutex;
  MapPicture MapBitmap;
  std::string StatusLines[StatusLineCount];  // lines 1 to 6 at [0] to [5]; each under 512 bytes
  uint64_t StepStartMs = 0;
  uint64_t LastMapUpdateMs = 0;
  uint64_t WorkDone = 0;
  uint64_t WorkTotal = 0;
};

extern SaverStateRecord Saver;
// Non-zero once the window is being destroyed; the worker looks at it between its steps.
extern std::atomic<int32_t> SaverClosing;

// Sets status line 1..6, cut to fit its 512-byte buffer without splitting a character. Callers
// hold MapMutex.
void SetStatusLine(int line, const std::string& text);
void ClearStatusLines();

// Deletes the off-screen picture, if any. Callers hold MapMutex.
void ForgetMapPicture();
