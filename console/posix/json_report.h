// SPDX-License-Identifier: GPL-2.0-or-later
// The report for scripts: one JSON document about the run (see docs/report-format.md).
#pragma once

#include <string>
#include <vector>

#include "console/volume_record.h"

std::string JsonReportText(const std::vector<std::wstring>& commandLine, const std::vector<VolumeRecord>& volumes);

// Writes the report to a file, replacing it whole (a reader never sees half a report). False
// with *error set when it cannot be written.
bool WriteJsonReport(const std::string& path, const std::string& text, std::string* error);
