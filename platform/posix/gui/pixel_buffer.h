// SPDX-License-Identifier: GPL-2.0-or-later
// A 32-bit picture in memory (0x00RRGGBB per pixel, rows top to bottom) with the few drawing
// operations the front ends need. It knows nothing of windows or of the Windows API, so it can
// be drawn into and checked without a display, and written out as an image by other tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixels {

// 0x00RRGGBB.
using Rgb = uint32_t;
inline constexpr Rgb MakeRgb(uint32_t red, uint32_t green, uint32_t blue) {
  return (red & 0xFF) << 16 | (green & 0xFF) << 8 | (blue & 0xFF);
}

class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(int width, int height, Rgb fill = 0);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  Rgb At(int x, int y) const { return pixels_[Index(x, y)]; }
  void Set(int x, int y, Rgb color) {
    if (Contains(x, y)) pixels_[Index(x, y)] = color;
  }
  const Rgb* Row(int y) const { return pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_); }
  Rgb* Row(int y) { return pixels_.data() + static_cast<size_t>(y) * static_cast<size_t>(width_); }
  const std::vector<Rgb>& Pixels() const { return pixels_; }

  // Fills [left, right) x [top, bottom), clipped to the picture.
  void FillRect(int left, int top, int right, int bottom, Rgb color);
  // Pixels x0 up to but not including x1 of row y, in either direction; clipped.
  void HorizontalLine(int x0, int x1, int y, Rgb color);
  // A line from (x0, y0) towards (x1, y1) without its end point (the rule of the Windows line
  // functions), one pixel wide; clipped.
  void Line(int x0, int y0, int x1, int y1, Rgb color);
  // Copies a width x height block of source at (sourceX, sourceY) to (x, y); both sides clipped.
  void CopyFrom(const PixelBuffer& source, int sourceX, int sourceY, int x, int y, int width, int height);

 private:
  size_t Index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<Rgb> pixels_;
};

}  // namespace pixels
