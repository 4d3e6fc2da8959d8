// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/gui/pixel_buffer.h"

#include <algorithm>
#include <cstdlib>

namespace pixels {

PixelBuffer::PixelBuffer(int width, int height, Rgb fill)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_), fill) {}

void PixelBuffer::FillRect(int left, int top, int right, int bottom, Rgb color) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, width_);
  bottom = std::min(bottom, height_);
  if (left >= right) return;
  for (int y = top; y < bottom; ++y) std::fill(Row(y) + left, Row(y) + right, color);
}

void PixelBuffer::HorizontalLine(int x0, int x1, int y, Rgb color) {
  if (y < 0 || y >= height_ || x0 == x1) return;
  // Leftwards the start pixel is drawn and the end pixel is not, as rightwards.
  int first = x0 < x1 ? x0 : x1 + 1;
  int end = x0 < x1 ? x1 : x0 + 1;
  first = std::max(first, 0);
  end = std::min(end, width_);
  if (first < end) std::fill(Row(y) + first, Row(y) + end, color);
}

void PixelBuffer::Line(int x0, int y0, int x1, int y1, Rgb color) {
  if (y0 == y1) {
    HorizontalLine(x0, x1, y0, color);
    return;
  }
  // Bresenham over the major axis; the last step's pixel is the end point and is left out.
  const int dx = std::abs(x1 - x0);
  const int dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  int error = dx - dy;
  int x = x0;
  int y = y0;
  while (x != x1 || y != y1) {
    Set(x, y, color);
    const int twice = 2 * error;
    if (twice > -dy) error -= dy, x += sx;
    if (twice < dx) error += dx, y += sy;
  }
}

void PixelBuffer::CopyFrom(const PixelBuffer& source, int sourceX, int sourceY, int x, int y, int width, int height) {
  // Clip against both pictures by moving the block's corners inwards together.
  if (sourceX < 0) width += sourceX, x -= sourceX, sourceX = 0;
  if (sourceY < 0) height += sourceY, y -= sourceY, sourceY = 0;
  if (x < 0) width += x, sourceX -= x, x = 0;
  if (y < 0) height += y, sourceY -= y, y = 0;
  width = std::min({width, source.width_ - sourceX, width_ - x});
  height = std::min({height, source.height_ - sourceY, height_ - y});
  if (width <= 0 || height <= 0) return;
  for (int row = 0; row < height; ++row) {
    const Rgb* from = source.Row(sourceY + row) + sourceX;
    std::copy(from, from + width, Row(y + row) + x);
  }
}

}  // namespace pixels
