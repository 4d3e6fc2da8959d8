// SPDX-License-Identifier: GPL-2.0-or-later
// The log's check of a log name: -l deletes what it names, so it must not name a volume.
#pragma once

#include <string>
#include <vector>

// Why the log file cannot be opened for appending (a missing folder, no permission), in one line
// for standard error; empty when it can. Nothing is created or changed to find out.
std::string LogFileProblem(const std::string& name);

// Why a log name must not be used, or empty when it may. -l deletes the file it names and log lines
// append to it, so it must name neither a volume nor the store of one: on POSIX a block device, the
// same file as a source of VANTRELO_DRIVES or as an image that an item names, or any file that
// holds a file system; on Windows a name in the device namespace (\\.\X:, \\?\GLOBALROOT\...) or
// a bare volume (\\?\C:, \\?\Volume{...}).
std::string LogNameRefusal(const std::string& name, const std::vector<std::wstring>& items);
