// SPDX-License-Identifier: GPL-2.0-or-later
// The console's front-end hooks.
#pragma once

#include <cstdint>

#include "engine/front_end.h"

// The hooks table the console installs with SetFrontEndHooks.
const FrontEndHooks& ConsoleHooks();

void ConsoleShowHeadline(const char* text);
void ConsoleReportStatus(DefragState* state);
void ConsoleReportMove(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn);
void ConsoleReportMessage(int32_t level, ItemRecord* item, const char* text);
void ConsoleReportAnalysis(DefragState* state, ItemRecord* item);
void ConsolePaintClusters(DefragState* state, uint64_t firstLcn, uint64_t endLcn, MapColor color);

// Forgets when the counters were last shown, as at program start.
void ResetAnalysisStamp();
