// What the console needs of the POSIX host model; on Windows the system is the host.
#pragma once

#include <string>
#include <vector>

// Builds the host from VANTRELO_DRIVES. False after printing the one line that says why: the
// program then ends with status 2. Damage reports of sources mounted read-only are printed.
bool PrepareHost();

// Prints how to name a volume when neither an item nor VANTRELO_DRIVES names one.
void ShowVolumeHintIfNoVolumes(bool anyItem);

// The items to hand to the engine for one command-line item: the item itself, or the drives an
// image file named by it was mounted on (after announcing them). Empty when it was skipped.
std::vector<std::wstring> ResolveItem(const std::wstring& item);

// Why a log name must not be used, or empty when it may. -l deletes the file it names and log lines
// append to it, so it must name neither a volume nor the store of one: on POSIX a block device, the
// same file as a source of VANTRELO_DRIVES or as an image that an item names, or any file that
// holds a file system; on Windows a name in the device namespace (\\.\X:, \\?\GLOBALROOT\...) or
// a bare volume (\\?\C:, \\?\Volume{...}).
std::string LogNameRefusal(const std::string& name, const std::vector<std::wstring>& items);
