// SPDX-License-Identifier: GPL-2.0-or-later
// Arguments and paths through UTF-16 units and back, cut messages, and the system's error texts.
#include "engine/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/messages.h"
#include "platform/win_api.h"

namespace {

std::wstring Units(std::initializer_list<uint32_t> units) {
  std::wstring text;
  for (uint32_t unit : units) text.push_back(static_cast<wchar_t>(unit));
  return text;
}

TEST(TextConversion, ArgumentsBecomeUtf16UnitsAndBytesSurviveTheRoundTrip) {
  const struct {
    std::string Narrow;
    std::wstring Wide;
  } cases[] = {
      {"C:\\plain", L"C:\\plain"},
      {"\xC3\xA9", Units({0xE9})},
      {"\xE2\x82\xAC", Units({0x20AC})},
      {"\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00})},                  // a pair of units, as on Windows
      {"\xFF", Units({0xDCFF})},                                      // not UTF-8: an escaped byte
      {"a\x80z", Units({'a', 0xDC80, 'z'})},                          // a lone continuation byte
      {"\xC3", Units({0xDCC3})},                                      // a sequence cut short
      {"\xC0\xAF", Units({0xDCC0, 0xDCAF})},                          // an overlong form
      {"\xF4\x90\x80\x80", Units({0xDCF4, 0xDC90, 0xDC80, 0xDC80})},  // beyond U+10FFFF
      {"\xED\xA0\x80", Units({0xD800})},                              // a lone high surrogate
      {"\xED\xB2\x80", Units({0xDCED, 0xDCB2, 0xDC80})},              // would read as an escaped byte
      // Two surrogates in three-byte form would join into one four-byte character on the way back.
      {"\xED\xA0\xBD\xED\xB8\x80", Units({0xDCED, 0xDCA0, 0xDCBD, 0xDE00})},
      {"\xED\xA0\x80\xFF", Units({0xDCED, 0xDCA0, 0xDC80, 0xDCFF})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WideText(c.Narrow.c_str()), c.Wide) << c.Narrow;
    EXPECT_EQ(NarrowText(c.Wide.c_str()), c.Narrow) << c.Narrow;
  }
}

TEST(TextConversion, EveryByteStringComesBackUnchanged) {
  // All strings of up to three bytes from a set that covers every class of lead and follower.
  const unsigned char bytes[] = {0x41, 0x7F, 0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0};
  std::vector<std::string> texts = {""};
  for (int length = 0; length < 3; ++length) {
    std::vector<std::string> longer;
    for (const std::string& text : texts) {
      for (unsigned char b : bytes) longer.push_back(text + static_cast<char>(b));
    }
    for (const std::string& text : longer) {
      ASSERT_EQ(NarrowText(WideText(text.c_str()).c_str()), text);
    }
    texts = longer;
  }
  // And longer mixes of valid sequences, surrogate forms and stray bytes.
  for (const std::string& text : texts) {
    const std::string mixed = text + "\xED\xA0\x80" + text + "\xF0\x9F\x98\x80\xED\xBF\xBF" + text;
    ASSERT_EQ(NarrowText(WideText(mixed.c_str()).c_str()), mixed);
  }
}

TEST(TextConversion, WideLiteralsBeyondSixteenBitsAreWrittenAsTheirCharacter) {
  const wchar_t text[] = {L'x', static_cast<wchar_t>(0x1F600), 0};
  EXPECT_EQ(NarrowText(text), "x\xF0\x9F\x98\x80");
  EXPECT_EQ(NarrowText(nullptr), "");
  EXPECT_EQ(WideText(nullptr), L"");
}

TEST(FormatText, CutsAtTheLimitWithoutSplittingACharacter) {
  EXPECT_EQ(FormatText(6, "%s", "abcdefgh"), "abcde");
  EXPECT_EQ(FormatText(6, "%s", "abcd\xC3\xA9"), "abcd");  // é would need bytes 5 and 6
  EXPECT_EQ(FormatText(6, "%s",
                       "ab\xE2\x82\xAC"
                       "cd"),
            "ab\xE2\x82\xAC");
  EXPECT_EQ(FormatText(6, "%s", "a\xF0\x9F\x98\x80"), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(FormatText(5, "%s", "a\xF0\x9F\x98\x80"), "a");
  EXPECT_EQ(FormatText(MessageLimit, "%lld %llu", -9000000000LL, 18000000000000000000ULL),
            "-9000000000 18000000000000000000");
  const std::string big(3000, 'q');
  EXPECT_EQ(FormatMessage512("%s", big.c_str()).size(), 511u);
}

TEST(SystemErrorText, CodeAndTheSystemsTextWithoutTrailingBreaks) {
  EXPECT_EQ(SystemErrorText(5), "[5] Access is denied.");
  EXPECT_EQ(SystemErrorText(2), "[2] The system cannot find the file specified.");
  EXPECT_EQ(SystemErrorText(50), "[50] The request is not supported.");
  EXPECT_EQ(SystemErrorText(19), "[19] The media is write protected.");
  EXPECT_EQ(SystemErrorText(4294967295u), "[4294967295] ");  // no text for the code
  EXPECT_EQ(SystemErrorText(1005).find("\r"), SystemErrorText(1005).find("\r\nPlease"));
}

TEST(FormatMessageA, EveryCodeThePlatformLayerReturnsHasAText) {
  // The codes the POSIX layer and the engine hand on to users.
  const DWORD codes[] = {ERROR_SUCCESS,
                         ERROR_INVALID_FUNCTION,
                         ERROR_FILE_NOT_FOUND,
                         ERROR_PATH_NOT_FOUND,
                         ERROR_TOO_MANY_OPEN_FILES,
                         ERROR_ACCESS_DENIED,
                         ERROR_INVALID_HANDLE,
                         ERROR_NOT_ENOUGH_MEMORY,
                         ERROR_INVALID_DRIVE,
                         ERROR_NO_MORE_FILES,
                         ERROR_WRITE_PROTECT,
                         ERROR_NOT_READY,
                         ERROR_SHARING_VIOLATION,
                         ERROR_LOCK_VIOLATION,
                         ERROR_HANDLE_EOF,
                         ERROR_NOT_SUPPORTED,
                         ERROR_INVALID_PARAMETER,
                         ERROR_DISK_FULL,
                         ERROR_INSUFFICIENT_BUFFER,
                         ERROR_INVALID_NAME,
                         ERROR_ALREADY_EXISTS,
                         ERROR_MORE_DATA,
                         ERROR_NO_MORE_ITEMS,
                         ERROR_IO_DEVICE,
                         ERROR_FILE_CORRUPT,
                         ERROR_DISK_CORRUPT,
                         ERROR_GEN_FAILURE,
                         ERROR_NEGATIVE_SEEK};
  for (DWORD code : codes) {
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    ASSERT_GT(length, 2u) << code;
    EXPECT_EQ(std::string(text).substr(length - 2), "\r\n") << code;
  }
  char tiny[4] = {};
  SetLastError(0);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, tiny, sizeof tiny, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 123456, 0, tiny, sizeof tiny, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

}  // namespace
