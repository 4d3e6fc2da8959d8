// SPDX-License-Identifier: GPL-2.0-or-later
// The volume runner's set-up of one volume, for what sets up a volume as the runner does.
#pragma once

#include "engine/engine.h"

// Reads the size, the cluster size and the MFT layout of the open volume into the state and sets
// its Excludes; false when the volume's bitmap cannot be read. path is the item the run was given.
bool ReadGeometry(DefragState* state, const wchar_t* path);
