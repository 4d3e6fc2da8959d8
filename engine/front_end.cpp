// SPDX-License-Identifier: GPL-2.0-or-later
// The front-end contract's process-wide words and the installed hooks.
#include "engine/front_end.h"

#include "engine/hooks.h"

// Keeps what the engine and a front end share: atomic words for use across threads, and one
// pointer to the current hook table, which starts at do-nothing functions so that Hooks() always
// has a table to return.
std::atomic<int32_t> DebugLevel{0};
std::atomic<int32_t> RunState{RunStateIdle};
std::atomic<int32_t> MapRedrawNeeded{0};
std::atomic<int32_t> PackRequested{0};

namespace {

void SilentLogLine(const char*) {}
void SilentHeadline(const char*) {}
void SilentStatus(DefragState*) {}
void SilentMove(ItemRecord*, uint64_t, uint64_t, uint64_t, uint64_t) {}
void SilentMessage(int32_t, ItemRecord*, const char*) {}
void SilentAnalysis(DefragState*, ItemRecord*) {}
void SilentPaint(DefragState*, uint64_t, uint64_t, MapColor) {}

// Filled by position, so the order must follow the fields of FrontEndHooks; the first two share a
// signature, and swapping them would still compile.
const FrontEndHooks SilentHooks = {SilentLogLine, SilentHeadline, SilentStatus, SilentMove,
                                   SilentMessage, SilentAnalysis, SilentPaint};
const FrontEndHooks* InstalledHooks = &SilentHooks;

}  // namespace

// Stores the pointer, not a copy, so the caller's table must stay alive while installed; only a
// null table is replaced, not a null member.
void SetFrontEndHooks(const FrontEndHooks* hooks) { InstalledHooks = hooks ? hooks : &SilentHooks; }

const FrontEndHooks& Hooks() { return *InstalledHooks; }
