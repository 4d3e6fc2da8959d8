// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/settings.h"

#include "engine/messages.h"
#include "engine/text.h"
#include "platform/win_gui.h"
#include "saver/map_render.h"

namespace {

// Keeps the saver's settings as text in the user's registry. Each call opens and closes the key
// itself, so no handle or cached value is shared between calls and a read sees what was last
// stored. Results and failures go out through Report, with the system's own text for an error
// code.
constexpr DWORD ValueUnits = 512;  // terminator included

void Report(const std::string& text) { SaverReportMessage(3, nullptr, text.c_str()); }

}  // namespace

std::wstring ReadSetting(const wchar_t* name) {
  HKEY key = nullptr;
  // Creating rather than opening means that a first start without the key fails only at the value
  // query below.
  LSTATUS result = RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                                   nullptr, &key, nullptr);
  wchar_t text[ValueUnits] = {};
  if (result == ERROR_SUCCESS) {
    // Counts bytes, not characters: the query takes the buffer's size in it and puts the value's
    // size there.
    DWORD size = sizeof text;
    // The value's type is not asked for, so the bytes of any type are taken as text.
    result = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    // A value stored without its terminator ends where the buffer does.
    text[ValueUnits - 1] = 0;
    // An odd byte count rounds down: 7 bytes give 3 units, and the terminator then overwrites the
    // half character at index 3.
    const DWORD units = size / sizeof(wchar_t);
    // After a failed query the size may exceed the buffer, so it serves as an index only on
    // success and within range.
    if (result == ERROR_SUCCESS && units < ValueUnits) text[units] = 0;
  }
  if (result != ERROR_SUCCESS) {
    Report(FormatMessage512("Getting key \"%s\\%s\": %s", NarrowText(SettingsKeyPath).c_str(), NarrowText(name).c_str(),
                            SystemErrorText(static_cast<uint32_t>(result)).c_str()));
    return std::wstring();
  }
  Report(FormatMessage512("Read \"%s\\%s\" = \"%s\"", NarrowText(SettingsKeyPath).c_str(), NarrowText(name).c_str(),
                          NarrowText(text).c_str()));
  return text;
}

void WriteSetting(const wchar_t* name, const std::wstring& text) {
  HKEY key = nullptr;
  LSTATUS result = RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                   nullptr, &key, nullptr);
  if (result == ERROR_SUCCESS) {
    // The size is in bytes and includes the terminator: "24" is stored as 3 units, 6 bytes.
    result = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  if (result != ERROR_SUCCESS) {
    Report(FormatMessage512("Writing key \"%s\\%s\": %s", NarrowText(SettingsKeyPath).c_str(), NarrowText(name).c_str(),
                            SystemErrorText(static_cast<uint32_t>(result)).c_str()));
  }
  Report(FormatMessage512("Write \"%s\\%s\" = \"%s\"", NarrowText(SettingsKeyPath).c_str(), NarrowText(name).c_str(),
                          NarrowText(text.c_str()).c_str()));
}
