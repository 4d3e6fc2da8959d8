// SPDX-License-Identifier: GPL-2.0-or-later
// What the saver needs of the POSIX host model; on Windows the system is the host.
#pragma once

#include <mutex>
#include <string>
#include <vector>

// Held by the worker from building the drives until it has released them; the program's exit
// takes it too, so that volumes are closed cleanly whenever the engine has stopped.
std::timed_mutex& SaverHostLock();

// Closes the volumes of the drives (a FAT volume then clears the dirty flag its moves set).
void ReleaseSaverHost();

// Builds the drives from VANTRELO_DRIVES. False after logging the line that says why.
bool PrepareSaverHost();

// The items to hand to the engine for one item of CommandLine: the item itself, or the drives
// an image file named by it was mounted on (announced in the log). Empty when it was skipped.
std::vector<std::wstring> ResolveSaverItem(const std::wstring& item);

// True when a log name names a block device: deleting or appending to it would harm a volume.
bool NamesABlockDevice(const std::string& name);

// Replaces the process by the program at path, started with the single argument "/s". Returns
// only when it could not be started, with the text of the failure ("No such file or directory").
std::string ReplaceProcessWith(const std::wstring& path);
