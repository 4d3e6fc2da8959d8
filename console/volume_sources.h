// SPDX-License-Identifier: GPL-2.0-or-later
// Where the console's volumes come from: on POSIX the host built from VANTRELO_DRIVES and the images
// that items name; on Windows the system itself.
#pragma once

#include <string>
#include <vector>

// Called once a volume's end report is out: a stop that only a volume's failed write asked for ends
// that volume's steps, not the run, so the next disk of an all-disks run is still done.
void ResumeRunAfterVolumeStop();

// Builds the host from VANTRELO_DRIVES. False after printing the one line that says why: the
// program then ends with status 2. Damage reports of sources mounted read-only are printed.
bool PrepareHost();

// --dry-run: every volume is opened read-only under a copy-on-write overlay. Says so in the first
// line; false after one line where the build cannot (Windows), and nothing must then be run.
bool StartDryRun();

// Prints how to name a volume when neither an item nor VANTRELO_DRIVES names one.
void ShowVolumeHintIfNoVolumes(bool anyItem);

// The items to hand to the engine for one command-line item: the item itself, or the drives an
// image file named by it was mounted on (after announcing them). Empty when it was skipped.
std::vector<std::wstring> ResolveItem(const std::wstring& item);
