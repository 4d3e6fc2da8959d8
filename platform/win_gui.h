// SPDX-License-Identifier: GPL-2.0-or-later
// The subset of the Windows window, drawing, registry and process API that the screen saver uses.
//
// Kept apart from win_api.h so that the engine and the console never see it. On Windows this is
// the real SDK; elsewhere platform/posix/gui/ implements it: drawing into pixel buffers we own,
// windows on X11, HKEY_CURRENT_USER in a text file.
#pragma once

#include "platform/win_api.h"

#ifdef _WIN32

#include <shellapi.h>

#else  // POSIX

// Distinct incomplete types make the handles distinct pointers, so passing an HDC for an HWND does
// not compile. HGDIOBJ is void*, so pens, brushes and bitmaps convert to it freely, but a result
// of that type needs a cast back.
struct HWND__;
struct HDC__;
struct HBITMAP__;
struct HPEN__;
struct HBRUSH__;
struct HKEY__;
struct HINSTANCE__;
using HWND = HWND__*;
using HDC = HDC__*;
using HBITMAP = HBITMAP__*;
using HPEN = HPEN__*;
using HBRUSH = HBRUSH__*;
using HGDIOBJ = void*;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using HINSTANCE = HINSTANCE__*;
using COLORREF = DWORD;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;
using LSTATUS = LONG;
using REGSAM = DWORD;
using HLOCAL = void*;
using LPBYTE = BYTE*;
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

// The right and bottom edges lie outside the area: left 0 and right 640 cover columns 0 to 639,
// and the width is right - left.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
struct POINT {
  LONG x;
  LONG y;
};
using LPRECT = RECT*;
using LPPOINT = POINT*;

// Red is the lowest byte, so RGB(1, 2, 3) is 0x030201, the reverse of the usual web notation.
// Components are cut to 8 bits, not clamped: 256 becomes 0.
#define RGB(r, g, b)                                                                               \
  (static_cast<COLORREF>((static_cast<BYTE>(r)) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                         (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(c) (static_cast<BYTE>((c)&0xFF))
#define GetGValue(c) (static_cast<BYTE>(((c) >> 8) & 0xFF))
#define GetBValue(c) (static_cast<BYTE>(((c) >> 16) & 0xFF))
// Takes the low 16 bits: 0x00010002 gives 2. In WM_COMMAND that half of wParam is the control's
// number.
#define LOWORD(l) (static_cast<WORD>(static_cast<uintptr_t>(l) & 0xFFFF))

// ---- Messages ----
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_ACTIVATE 0x0006
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ACTIVATEAPP 0x001C
#define WM_KEYDOWN 0x0100
#define WM_SYSKEYDOWN 0x0104
#define WM_TIMER 0x0113
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_RBUTTONDOWN 0x0204
#define WM_MBUTTONDOWN 0x0207
// Compared with the low word of WM_ACTIVATE's wParam, since the high word tells whether the window
// is minimized.
#define WA_INACTIVE 0

// ---- Drawing ----
#define PS_SOLID 0
#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define NULL_PEN 8
#define OPAQUE 2
#define TRANSPARENT 1
#define SRCCOPY 0x00CC0020UL

// Give the result back with ReleaseDC; DeleteDC is for contexts made by CreateCompatibleDC.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// Pass the window's context here, not a fresh memory context: that one holds a 1 by 1 monochrome
// bitmap, and the new bitmap would be monochrome as well.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// Returns the object that was selected before. Select it back before deleting the new one, because
// an object still in use by a context must not be deleted.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
// Stock objects belong to the system and need no DeleteObject.
HGDIOBJ GetStockObject(int which);
HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL MoveToEx(HDC dc, int x, int y, LPPOINT previous);
// Leaves out the end point: from x 0 to x 10 it draws pixels 0 to 9. The end point becomes the
// current position for the next call.
BOOL LineTo(HDC dc, int x, int y);
BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int length);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
int SetBkMode(HDC dc, int mode);
BOOL BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop);

// ---- Windows and timers ----
BOOL GetClientRect(HWND window, LPRECT rect);
// With a null callback the timer arrives as WM_TIMER messages instead.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds, TIMERPROC callback);
BOOL KillTimer(HWND window, UINT_PTR id);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Makes the message loop end by way of WM_QUIT; it does not destroy a window.
void PostQuitMessage(int exitCode);

// ---- Dialogs and their controls ----
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define IDOK 1
#define IDCANCEL 2
#define BST_UNCHECKED 0
#define BST_CHECKED 1
// Negative because 0 is a valid index, so a result must be compared with CB_ERR and not tested for
// zero.
#define CB_ERR (-1)
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_ADDSTRING 0x0143
#define CB_SELECTSTRING 0x014D
#define CB_GETCOUNT 0x0146
#define CB_SETCURSEL 0x014E
#define EN_CHANGE 0x0300
// Notification codes arrive in the high word of WM_COMMAND's wParam. Their values are reused
// between control classes, so the control's number must be considered as well.
#define BN_CLICKED 0
#define CBN_SELCHANGE 1
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_VSCROLL 0x00200000L
#define WS_TABSTOP 0x00010000L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define SS_LEFT 0x0L
#define SS_CENTER 0x1L
#define ES_LEFT 0x0L
// Low style bits depend on the window class: DS_MODALFRAME has this same value but applies to
// dialogs.
#define ES_AUTOHSCROLL 0x80L
#define CBS_DROPDOWNLIST 0x3L
#define CBS_SORT 0x100L
#define BS_PUSHBUTTON 0x0L
#define BS_RADIOBUTTON 0x4L
// Cuts the low part to 16 bits so that it cannot spill into the high part: MAKEWPARAM(5, 1) is
// 0x10005.
#define MAKEWPARAM(low, high) \
  (static_cast<WPARAM>((static_cast<DWORD>(low) & 0xFFFF) | (static_cast<DWORD>(high) << 16)))

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL EndDialog(HWND dialog, intptr_t result);

// ---- Registry ----
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001UL)))
// A reserved number in the form of a handle; it must not be dereferenced.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002UL)))
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#define REG_NONE 0
#define REG_SZ 1
#define REG_DWORD 4
#define REG_OPTION_NON_VOLATILE 0x00000000UL
#define REG_CREATED_NEW_KEY 0x00000001UL
#define REG_OPENED_EXISTING_KEY 0x00000002UL

// The registry calls return their error code directly, so the result is compared with
// ERROR_SUCCESS and GetLastError is not consulted.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// On entry dataSize is the buffer's size in bytes, on return the bytes used. Stored text may lack
// a terminator, so the caller must make sure of one.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
// The size is in bytes and, for REG_SZ, includes the terminator: the text "0" takes 2 *
// sizeof(wchar_t).
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataSize);
LSTATUS RegCloseKey(HKEY key);

// ---- Modules as data: resources of other programs ----
struct HRSRC__;
using HRSRC = HRSRC__*;
// Loads the module for its resources alone; none of its code is run.
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
// Puts a 16-bit number where a name pointer is expected. The result must not be read as text.
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_DIALOG MAKEINTRESOURCEW(5)

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
// Returns the number of characters copied without the terminator; 0 means that the string is
// missing.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
BOOL FreeLibrary(HMODULE module);

// ---- Processes ----
struct STARTUPINFOW {
  // Must be set to sizeof(STARTUPINFOW) before CreateProcessW.
  DWORD cb;
};
// The caller owns both handles after a successful start and must close them; closing them does not
// end the process.
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
// commandLine is a writable buffer that the call may change, so a string literal must not be
// passed.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags, void* environment,
                    LPCWSTR currentDirectory, STARTUPINFOW* startup, PROCESS_INFORMATION* process);

// ---- Program and paths ----
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// Returns 0 on failure, and the size needed, terminator included, when the buffer is too small.
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size);
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size);

#endif  // _WIN32
