// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/gui/font_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>

namespace pixels {

namespace {

// Text becomes pixels in three steps: UTF-8 is decoded to code points, each code point is rendered
// once by FreeType into a cached coverage bitmap, and Draw blends those bitmaps along a moving
// pen. Measuring and drawing share the cache, so both use the same advances, and a mutex guards
// the cache and the FreeType face. A face that fails to open leaves a usable object that has no
// outlines to render.
const char DefaultFontPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

Rgb Blend(Rgb under, Rgb over, unsigned coverage) {
  auto mix = [&](int shift) {
    const unsigned a = (under >> shift) & 0xFF;
    const unsigned b = (over >> shift) & 0xFF;
    // Adding 127 rounds to nearest. Coverage 0 returns the lower colour and 255 the upper one
    // exactly; 128 over black with 255 gives 32767 / 255 = 128.
    return ((a * (255 - coverage) + b * coverage + 127) / 255) << shift;
  };
  return mix(16) | mix(8) | mix(0);
}

}  // namespace

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // The lead byte's high bits tell how many bytes follow; -1 marks a continuation byte or an
    // impossible lead. E2 82 AC has two followers and builds 2, then 130, then 0x20AC.
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    char32_t code = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    bool valid = extra >= 0 && at + static_cast<size_t>(extra) < text.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[at + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = code << 6 | (next & 0x3F);
    }
    if (!valid) {
      out += U'\uFFFD';
      // Only one byte is skipped, so decoding resumes at the very next one. A text ending in E2 82
      // yields two replacement characters.
      ++at;
      continue;
    }
    out += code;
    at += static_cast<size_t>(extra) + 1;
  }
  return out;
}

TextFace& TextFace::Default() {
  // The environment is read once, on first use; later changes to the variable have no effect.
  static TextFace face(getenv("VANTRELO_FONT") ? getenv("VANTRELO_FONT") : DefaultFontPath, DefaultPixelSize,
                       DefaultLineHeight);
  return face;
}

TextFace::TextFace(const std::string& fontPath, int pixelSize, int lineHeight)
    : lineHeight_(lineHeight), baseline_(pixelSize) {
  FT_Library library = nullptr;
  // The early returns leave face_ null, which Loaded reports, and keep the library handle for the
  // destructor to free.
  if (FT_Init_FreeType(&library) != 0) return;
  library_ = library;
  FT_Face face = nullptr;
  if (FT_New_Face(library, fontPath.c_str(), 0, &face) != 0) return;
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)) != 0) {
    FT_Done_Face(face);
    return;
  }
  face_ = face;
  // Centre the face's own ascent and descent in the line.
  const int ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
  // FreeType counts in 1/64 pixel with the descender negative, so it is negated and then rounded
  // up.
  const int descent = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
  // With a line of 20, ascent 12 and descent 3, the spare 5 puts 2 above and the baseline at 14.
  // The clamp keeps a font taller than the line from starting above the cell.
  baseline_ = std::max(0, (lineHeight - ascent - descent) / 2) + ascent;
}

TextFace::~TextFace() {
  // The face goes first because it belongs to the library.
  if (face_ != nullptr) FT_Done_Face(static_cast<FT_Face>(face_));
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

// The caller must hold the mutex. References stay valid while more glyphs are added, because map
// nodes do not move. A failed load is cached too, so it is not tried again.
const TextFace::Glyph& TextFace::GlyphOf(char32_t code) {
  auto found = glyphs_.find(code);
  if (found != glyphs_.end()) return found->second;
  Glyph glyph;
  FT_Face face = static_cast<FT_Face>(face_);
  if (face != nullptr && FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
    const FT_GlyphSlot slot = face->glyph;
    // Rounds 1/64 units to the nearest pixel: 455 becomes 7 and 480 becomes 8.
    glyph.Advance = static_cast<int>((slot->advance.x + 32) >> 6);
    glyph.Left = slot->bitmap_left;
    glyph.Top = slot->bitmap_top;
    glyph.Width = static_cast<int>(slot->bitmap.width);
    glyph.Rows = static_cast<int>(slot->bitmap.rows);
    glyph.Coverage.resize(static_cast<size_t>(glyph.Width) * static_cast<size_t>(glyph.Rows));
    for (int row = 0; row < glyph.Rows; ++row) {
      // Rows are pitch bytes apart, which may be more than the width. The pixels are copied
      // because the next load reuses the slot.
      const unsigned char* line = slot->bitmap.buffer + static_cast<ptrdiff_t>(row) * slot->bitmap.pitch;
      std::copy(line, line + glyph.Width, glyph.Coverage.begin() + static_cast<ptrdiff_t>(row) * glyph.Width);
    }
  }
  return glyphs_.emplace(code, std::move(glyph)).first->second;
}

int TextFace::TextWidth(std::string_view utf8) {
  std::lock_guard<std::mutex> hold(mutex_);
  int width = 0;
  for (const char32_t code : DecodeUtf8(utf8)) width += GlyphOf(code).Advance;
  return width;
}

void TextFace::Draw(PixelBuffer& target, int x, int y, std::string_view utf8, Rgb foreground, const Rgb* background) {
  const std::u32string codes = DecodeUtf8(utf8);
  std::lock_guard<std::mutex> hold(mutex_);
  if (background != nullptr) {
    int width = 0;
    // Summed here rather than through TextWidth, which would lock the same non-recursive mutex
    // again.
    for (const char32_t code : codes) width += GlyphOf(code).Advance;
    target.FillRect(x, y, x + width, y + lineHeight_, *background);
  }
  int pen = x;
  for (const char32_t code : codes) {
    const Glyph& glyph = GlyphOf(code);
    const int left = pen + glyph.Left;
    // Top counts upwards and the picture downwards: y 100, baseline 12 and Top 9 start the glyph
    // at row 103.
    const int top = y + baseline_ - glyph.Top;
    for (int row = 0; row < glyph.Rows; ++row) {
      for (int column = 0; column < glyph.Width; ++column) {
        const unsigned coverage = glyph.Coverage[static_cast<size_t>(row * glyph.Width + column)];
        // Clips pixel by pixel, so text may hang over any edge of the picture.
        if (coverage == 0 || !target.Contains(left + column, top + row)) continue;
        target.Set(left + column, top + row, Blend(target.At(left + column, top + row), foreground, coverage));
      }
    }
    pen += glyph.Advance;
  }
}

}  // namespace pixels
