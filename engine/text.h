// SPDX-License-Identifier: GPL-2.0-or-later
// Narrow text for messages: conversion of wide paths and bounded formatting.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// gnu_printf: MinGW builds use the C99 printf family (__USE_MINGW_ANSI_STDIO), so %lld is checked alike.
// Clang knows only printf, which checks the same way outside MinGW.
#if defined(__clang__)
#define VANTRELO_PRINTF(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))
#else
#define VANTRELO_PRINTF(formatIndex, firstArg) __attribute__((format(gnu_printf, formatIndex, firstArg)))
#endif

// Converts UTF-16 units to the narrow text of the platform (ANSI code page on Windows, UTF-8 on
// POSIX). Null gives an empty string.
std::string NarrowText(const wchar_t* wide);

// Converts narrow text of the platform to UTF-16 units.
std::wstring WideText(const char* narrow);

// printf-style formatting into a message of at most limit - 1 bytes, cut without splitting a
// UTF-8 sequence. Pass wide strings through NarrowText and "%s"; 64-bit values with %lld/%llu.
std::string FormatText(size_t limit, const char* format, ...) VANTRELO_PRINTF(2, 3);
std::string FormatTextV(size_t limit, const char* format, va_list args) VANTRELO_PRINTF(2, 0);

inline constexpr size_t MessageLimit = 512;
#define FormatMessage512(...) FormatText(MessageLimit, __VA_ARGS__)
