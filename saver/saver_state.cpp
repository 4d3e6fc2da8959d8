// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/saver_state.h"

#include "engine/text.h"

// Holds the state that the worker and the window thread share, with helpers that change the status
// lines and the picture under the caller's lock.
SaverStateRecord Saver;
std::atomic<int32_t> SaverClosing{0};

void SetStatusLine(int line, const std::string& text) {
  if (line < 1 || line > StatusLineCount) return;
  // Passing the text through "%s" keeps percent signs in it literal.
  Saver.StatusLines[line - 1] = FormatMessage512("%s", text.c_str());
}

void ClearStatusLines() {
  for (std::string& line : Saver.StatusLines) line.clear();
}

void ForgetMapPicture() {
  MapPicture& map = Saver.MapBitmap;
  if (map.Dc != nullptr) {
    // GDI does not delete a bitmap that is still selected into a context.
    if (map.FirstBitmap != nullptr) SelectObject(map.Dc, map.FirstBitmap);
    DeleteDC(map.Dc);
  }
  if (map.Bitmap != nullptr) DeleteObject(map.Bitmap);
  map = MapPicture{};
}
