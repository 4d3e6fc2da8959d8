// SPDX-License-Identifier: GPL-2.0-or-later
// Phase reports: fresh statistics, the step line and the end report.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"

void ReportPhase(DefragState* state, int32_t phase);
void ComputeFreeSpaceStatistics(DefragState* state);
void ComputeItemStatistics(DefragState* state);
// The step line of a phase, or null for a phase without one.
// The packing step runs before the end report (7) but keeps a number of its own.
inline constexpr int32_t PackStep = 8;
const char* StepLine(int32_t step);
// The rows of the end report, in order, rows without a value left out.
std::vector<std::string> EndReportLines(const DefragState* state);
