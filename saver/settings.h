// SPDX-License-Identifier: GPL-2.0-or-later
// The screen saver's four settings: text values under one key of the current user's registry.
#pragma once

#include <string>

inline constexpr wchar_t SettingsKeyPath[] = L"Control Panel\\Screen Saver.Vantrelo";

// The value's text (at most 511 units), or empty text when the key cannot be opened or the value
// cannot be read. Opening creates the key. Reported at level 3.
std::wstring ReadSetting(const wchar_t* name);
// Stores the text as REG_SZ, creating the key when needed. Reported at level 3.
void WriteSetting(const wchar_t* name, const std::wstring& text);
