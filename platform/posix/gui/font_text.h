// SPDX-License-Identifier: GPL-2.0-or-later
// Text drawn into a PixelBuffer with FreeType, from one scalable font.
//
// The default face is DejaVu Sans (Debian's fonts-dejavu-core) at 12 pixels, whose lines fit a
// 16-pixel pitch; VANTRELO_FONT names another font file. Without a usable font the text is not
// drawn, but its cell and the measures still are, so layouts stay the same.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/gui/pixel_buffer.h"

namespace pixels {

class TextFace {
 public:
  static constexpr int DefaultPixelSize = 12;
  static constexpr int DefaultLineHeight = 16;

  // The process's default face, opened on first use.
  static TextFace& Default();

  TextFace(const std::string& fontPath, int pixelSize, int lineHeight);
  ~TextFace();
  TextFace(const TextFace&) = delete;
  TextFace& operator=(const TextFace&) = delete;

  bool Loaded() const { return face_ != nullptr; }
  int LineHeight() const { return lineHeight_; }
  // Width in pixels of UTF-8 text (invalid bytes count as U+FFFD).
  int TextWidth(std::string_view utf8);
  // Draws UTF-8 text whose cell has its top-left corner at (x, y); with a background the cell
  // (text width x line height) is filled with it first, else only the glyphs are drawn.
  void Draw(PixelBuffer& target, int x, int y, std::string_view utf8, Rgb foreground, const Rgb* background);

 private:
  struct Glyph {
    int Advance = 0;
    int Left = 0;  // from the pen position to the bitmap's first column
    int Top = 0;   // from the baseline up to the bitmap's first row
    int Width = 0;
    int Rows = 0;
    std::vector<uint8_t> Coverage;  // Rows x Width, 0..255
  };
  const Glyph& GlyphOf(char32_t code);

  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
  int lineHeight_;
  int baseline_;  // from the cell's top
  std::map<char32_t, Glyph> glyphs_;
  std::mutex mutex_;
};

// Decodes UTF-8; a byte that does not start a valid sequence becomes U+FFFD.
std::u32string DecodeUtf8(std::string_view text);

}  // namespace pixels
