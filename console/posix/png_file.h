// SPDX-License-Identifier: GPL-2.0-or-later
// A picture written as a PNG file with libpng.
#pragma once

#include <string>

#include "platform/posix/gui/pixel_buffer.h"

// Writes the picture as an 8-bit RGB PNG, whole or not at all (written beside and renamed); false
// with *error set when it cannot.
bool WritePng(const std::string& path, const pixels::PixelBuffer& picture, std::string* error);
