// SPDX-License-Identifier: GPL-2.0-or-later
// The GDI subset over pixel buffers: memory device contexts with bitmaps, window device contexts
// over a window's picture, solid pens and brushes, lines, fills, text and block copies.
#include <string_view>

#include "platform/posix/gui/font_text.h"
#include "platform/posix/gui/pixel_buffer.h"
#include "platform/posix/gui/window_object.h"
#include "platform/win_gui.h"

namespace {

// GDI handles here are plain pointers to heap objects, and each drawing call turns its device
// context into one pixel buffer: a window's surface or the selected bitmap. Contexts hold their
// pen, brush and bitmap without owning them, so those objects must outlive their selection and are
// freed separately by DeleteObject. Drawing on a window changes only its surface; BitBlt is the
// one call here that also asks the window to present it. A typical frame is therefore drawn into a
// memory context and then copied to the window in one step.
enum class Kind { Bitmap, Pen, Brush };

// The base that every object handle points to. The kind tag allows a checked downcast, and the
// virtual destructor lets DeleteObject free any kind through this type.
struct GdiObject {
  explicit GdiObject(Kind kind) : ObjectKind(kind) {}
  virtual ~GdiObject() = default;
  Kind ObjectKind;
  // Set on shared objects that live for the whole process; DeleteObject leaves them alone.
  bool Stock = false;
};

struct BitmapObject : GdiObject {
  BitmapObject(int width, int height) : GdiObject(Kind::Bitmap), Picture(width, height) {}
  pixels::PixelBuffer Picture;
};

struct PenObject : GdiObject {
  PenObject(bool visible, COLORREF color) : GdiObject(Kind::Pen), Visible(visible), Color(color) {}
  bool Visible;
  COLORREF Color;
};

struct BrushObject : GdiObject {
  explicit BrushObject(COLORREF color) : GdiObject(Kind::Brush), Color(color) {}
  COLORREF Color;
};

// Window decides the kind of context: when set, drawing goes to that window and Bitmap stays null;
// when null, this is a memory context. The release and delete calls rely on the same distinction.
struct DeviceContext {
  HWND Window = nullptr;           // a window's context draws into its picture
  BitmapObject* Bitmap = nullptr;  // a memory context draws into its selected bitmap
  PenObject* Pen = nullptr;
  BrushObject* Brush = nullptr;
  POINT Position{0, 0};
  COLORREF TextColor = RGB(0, 0, 0);
  COLORREF BackColor = RGB(255, 255, 255);
  int BackMode = OPAQUE;
};

// Keeps the concrete type, so a stock object can be created and marked in one expression.
template <class T>
T* MakeStock(T* object) {
  object->Stock = true;
  return object;
}

PenObject* BlackPen() {
  static PenObject* pen = MakeStock(new PenObject(true, RGB(0, 0, 0)));
  return pen;
}

// Every memory context starts with a bitmap of one pixel, as on Windows.
BitmapObject* DefaultBitmap() {
  static BitmapObject* bitmap = MakeStock(new BitmapObject(1, 1));
  return bitmap;
}

pixels::Rgb ToRgb(COLORREF color) { return pixels::MakeRgb(GetRValue(color), GetGValue(color), GetBValue(color)); }

DeviceContext* ContextOf(HDC dc) { return reinterpret_cast<DeviceContext*>(dc); }

pixels::PixelBuffer* PictureOf(DeviceContext* context) {
  if (context == nullptr) return nullptr;
  if (context->Window != nullptr) {
    // Looked up anew for each call instead of being cached, so a context whose window is no longer
    // known draws nothing.
    posix::gui::WindowObject* window = posix::gui::WindowOf(context->Window);
    return window == nullptr ? nullptr : &window->Surface;
  }
  return context->Bitmap == nullptr ? nullptr : &context->Bitmap->Picture;
}

// Shared by the text and background colour setters; the pointer to member picks the field. The
// previous colour is returned so that the caller can restore it.
COLORREF SwapColor(HDC dc, COLORREF DeviceContext::*field, COLORREF color) {
  DeviceContext* context = ContextOf(dc);
  if (context == nullptr) return 0xFFFFFFFFUL;  // CLR_INVALID
  const COLORREF previous = context->*field;
  context->*field = color;
  return previous;
}

// Larger pictures than any screen are refused rather than allocated.
constexpr int LargestSide = 32768;

}  // namespace

HDC GetDC(HWND window) {
  if (posix::gui::WindowOf(window) == nullptr) return nullptr;
  auto* context = new DeviceContext;
  // The handle is stored, not the window object, and no bitmap is set, since the picture comes
  // from the window.
  context->Window = window;
  context->Pen = BlackPen();
  return reinterpret_cast<HDC>(context);
}

int ReleaseDC(HWND, HDC dc) {
  DeviceContext* context = ContextOf(dc);
  // Only window contexts are freed here; a memory context is refused and has to go to DeleteDC.
  // The handle is dead once 1 is returned.
  if (context == nullptr || context->Window == nullptr) return 0;
  delete context;
  return 1;
}

// The context passed in is ignored because all pictures share one pixel format. The new one can be
// drawn into at once, though on a single pixel until a real bitmap is selected.
HDC CreateCompatibleDC(HDC) {
  auto* context = new DeviceContext;
  context->Bitmap = DefaultBitmap();
  context->Pen = BlackPen();
  return reinterpret_cast<HDC>(context);
}

BOOL DeleteDC(HDC dc) {
  DeviceContext* context = ContextOf(dc);
  // The counterpart of ReleaseDC: it takes memory contexts only. The selected bitmap and pen are
  // not freed with it.
  if (context == nullptr || context->Window != nullptr) return FALSE;
  delete context;
  return TRUE;
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  // A side of 32768 is still accepted and 32769 is refused. Zero is allowed and is passed on as it
  // is.
  if (width < 0 || height < 0 || width > LargestSide || height > LargestSide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Converted to the base type before the handle cast, so that reading the handle back as a
  // GdiObject pointer is valid whatever the object is.
  return reinterpret_cast<HBITMAP>(static_cast<GdiObject*>(new BitmapObject(width, height)));
}

// The object's own kind picks the slot to replace. The caller keeps the returned object and
// selects it again before deleting its own, or the context would be left pointing at freed memory.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ handle) {
  DeviceContext* context = ContextOf(dc);
  auto* object = static_cast<GdiObject*>(handle);
  if (context == nullptr || object == nullptr) return nullptr;
  switch (object->ObjectKind) {
    case Kind::Bitmap: {
      // A window context always draws into its window's surface, so it takes no bitmap.
      if (context->Window != nullptr) return nullptr;
      GdiObject* previous = context->Bitmap;
      context->Bitmap = static_cast<BitmapObject*>(object);
      return previous;
    }
    case Kind::Pen: {
      GdiObject* previous = context->Pen;
      context->Pen = static_cast<PenObject*>(object);
      return previous;
    }
    case Kind::Brush: {
      GdiObject* previous = context->Brush;
      context->Brush = static_cast<BrushObject*>(object);
      return previous;
    }
  }
  return nullptr;
}

BOOL DeleteObject(HGDIOBJ handle) {
  auto* object = static_cast<GdiObject*>(handle);
  if (object == nullptr) return FALSE;
  // Success is reported for stock objects as well, so callers can delete whatever they hold
  // without telling the two apart.
  if (!object->Stock) delete object;
  return TRUE;
}

HGDIOBJ GetStockObject(int which) {
  // All three are made on the first call, whichever is asked for, and the same pointers are handed
  // out from then on.
  static BrushObject* white = MakeStock(new BrushObject(RGB(255, 255, 255)));
  static BrushObject* black = MakeStock(new BrushObject(RGB(0, 0, 0)));
  static PenObject* none = MakeStock(new PenObject(false, 0));
  switch (which) {
    case WHITE_BRUSH:
      return static_cast<GdiObject*>(white);
    case BLACK_BRUSH:
      return static_cast<GdiObject*>(black);
    case NULL_PEN:
      return static_cast<GdiObject*>(none);
    default:
      return nullptr;
  }
}

HPEN CreatePen(int style, int, COLORREF color) {
  // Every pen draws one pixel wide here; only solid pens are asked for.
  return reinterpret_cast<HPEN>(static_cast<GdiObject*>(new PenObject(style == PS_SOLID, color)));
}

HBRUSH CreateSolidBrush(COLORREF color) {
  return reinterpret_cast<HBRUSH>(static_cast<GdiObject*>(new BrushObject(color)));
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brushHandle) {
  pixels::PixelBuffer* picture = PictureOf(ContextOf(dc));
  auto* object = reinterpret_cast<GdiObject*>(brushHandle);
  // The kind is checked before the downcast below, so a pen or bitmap passed as a brush fails
  // instead of being misread.
  if (picture == nullptr || rect == nullptr || object == nullptr || object->ObjectKind != Kind::Brush) return 0;
  picture->FillRect(rect->left, rect->top, rect->right, rect->bottom, ToRgb(static_cast<BrushObject*>(object)->Color));
  return 1;
}

BOOL MoveToEx(HDC dc, int x, int y, LPPOINT previous) {
  DeviceContext* context = ContextOf(dc);
  if (context == nullptr) return FALSE;
  // The old position is handed out before it is overwritten.
  if (previous != nullptr) *previous = context->Position;
  context->Position = POINT{x, y};
  return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
  DeviceContext* context = ContextOf(dc);
  pixels::PixelBuffer* picture = PictureOf(context);
  // A null context also gives a null picture, so this one test covers the uses of context below.
  if (picture == nullptr) return FALSE;
  if (context->Pen != nullptr && context->Pen->Visible) {
    picture->Line(context->Position.x, context->Position.y, x, y, ToRgb(context->Pen->Color));
  }
  // The position moves even when the pen is invisible, so a chain of calls continues from the
  // right point. Moving to (0, 0) and then drawing to (10, 0) and (10, 5) makes two joined
  // segments.
  context->Position = POINT{x, y};
  return TRUE;
}

BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int length) {
  DeviceContext* context = ContextOf(dc);
  pixels::PixelBuffer* picture = PictureOf(context);
  if (picture == nullptr || text == nullptr || length < 0) return FALSE;
  const pixels::Rgb back = ToRgb(context->BackColor);
  // The length counts bytes of UTF-8 and the text needs no terminator. Only opaque mode passes a
  // background, which fills the cell before the glyphs are drawn.
  pixels::TextFace::Default().Draw(*picture, x, y, std::string_view(text, static_cast<size_t>(length)),
                                   ToRgb(context->TextColor), context->BackMode == OPAQUE ? &back : nullptr);
  return TRUE;
}

COLORREF SetTextColor(HDC dc, COLORREF color) { return SwapColor(dc, &DeviceContext::TextColor, color); }

COLORREF SetBkColor(HDC dc, COLORREF color) { return SwapColor(dc, &DeviceContext::BackColor, color); }

int SetBkMode(HDC dc, int mode) {
  DeviceContext* context = ContextOf(dc);
  if (context == nullptr) return 0;
  const int previous = context->BackMode;
  context->BackMode = mode;
  return previous;
}

BOOL BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
  DeviceContext* to = ContextOf(target);
  pixels::PixelBuffer* into = PictureOf(to);
  pixels::PixelBuffer* from = PictureOf(ContextOf(source));
  // Plain copying is the only raster operation supported; any other is refused before a pixel
  // changes.
  if (into == nullptr || from == nullptr || rop != SRCCOPY) return FALSE;
  into->CopyFrom(*from, sourceX, sourceY, x, y, width, height);
  if (to->Window != nullptr) {
    posix::gui::WindowObject* window = posix::gui::WindowOf(to->Window);
    // Runs after the copy, so that the finished picture is what gets shown. A window may have no
    // Present function set, hence the test.
    if (window != nullptr && window->Present) window->Present();
  }
  return TRUE;
}
