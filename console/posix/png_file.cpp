// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/posix/png_file.h"

#include <png.h>

#include <cstdio>
#include <vector>

// Unpacks the picture into plain RGB bytes and lets libpng's simplified interface write them to a
// temporary file, which takes the target's name only when complete. A failed write or rename
// removes the temporary file and leaves an existing target alone.
bool WritePng(const std::string& path, const pixels::PixelBuffer& picture, std::string* error) {
  std::vector<uint8_t> bytes;
  bytes.reserve(picture.Pixels().size() * 3);
  for (const pixels::Rgb pixel : picture.Pixels()) {
    // Red is in the high byte of the colour: 0x1E90FF becomes 1E, 90, FF.
    bytes.push_back(static_cast<uint8_t>(pixel >> 16));
    bytes.push_back(static_cast<uint8_t>(pixel >> 8));
    bytes.push_back(static_cast<uint8_t>(pixel));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(picture.Width());
  png.height = static_cast<png_uint_32>(picture.Height());
  png.format = PNG_FORMAT_RGB;
  const std::string temporary = path + ".part";
  // Rows follow each other without padding, hence a stride of three bytes per pixel.
  const bool written = png_image_write_to_file(&png, temporary.c_str(), 0, bytes.data(),
                                               static_cast<png_int_32>(picture.Width() * 3), nullptr) != 0;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "VantreloCmd: cannot write the picture '" + path + "': " + (written ? "cannot rename it" : png.message);
    remove(temporary.c_str());
    return false;
  }
  return true;
}
