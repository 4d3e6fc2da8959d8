// SPDX-License-Identifier: GPL-2.0-or-later
// Refusing to run beside another defragmenter.
#pragma once

// Walks the process list: fails, after saying why, when another process runs under the program's
// own executable name, "defrag.exe" or "windefrag.exe" (any case), or when the list cannot be read.
bool CheckSingleInstance();

// Case-insensitive comparison of ASCII letters, as executable names are compared.
bool SameExecutableName(const char* a, const char* b);
