// SPDX-License-Identifier: GPL-2.0-or-later
// Messages: the level filter helpers, the item message form and Windows error texts.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/text.h"

// "[code] text" with the system's message for the code, trailing white space removed.
std::string SystemErrorText(uint32_t code);

// The item message form: "path\n  text\n" with an item that has a path, else "text\n".
std::string ItemMessageText(const ItemRecord* item, const char* text);

// Formats into a 512-byte message and hands it to ReportMessage; skips the formatting when
// DebugLevel is below level.
void ReportLevel(int32_t level, ItemRecord* item, const char* format, ...) VANTRELO_PRINTF(3, 4);

// A cluster number or count as the %lld of a message.
inline long long Signed(uint64_t value) { return static_cast<long long>(value); }

// Shows a formatted headline (always shown).
void Headline(const char* format, ...) VANTRELO_PRINTF(1, 2);

// One log line: "YYYY/MM/DD hh:mm:ss\ttext", with a line break only when text holds none.
std::string LogLineText(const SYSTEMTIME& localTime, const char* text);
