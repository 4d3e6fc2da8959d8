// SPDX-License-Identifier: GPL-2.0-or-later
// Volume analysis: the directory walk, the metafiles and FreeSpaceTop.
#pragma once

#include "engine/engine.h"

void ScanVolume(DefragState* state, const wchar_t* path);
void ScanMetafile(DefragState* state, const wchar_t* name);
void ScanDirectory(DefragState* state, const wchar_t* mask);
int WildcardMatch(const wchar_t* text, const wchar_t* mask);
