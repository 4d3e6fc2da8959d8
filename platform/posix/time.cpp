// SPDX-License-Identifier: GPL-2.0-or-later
// Wall-clock time and sleeping, in the units of the Windows calls.
#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/posix/wall_clock.h"
#include "platform/win_api.h"

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01 (UTC).
constexpr uint64_t TicksFrom1601To1970 = 116444736000000000ULL;
constexpr uint64_t TicksPerSecond = 10000000ULL;

// struct tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
// months from 1. Both count weekdays from Sunday as 0.
void FromBrokenDown(const struct tm& broken, uint32_t milliseconds, LPSYSTEMTIME out) {
  out->wYear = static_cast<WORD>(broken.tm_year + 1900);
  out->wMonth = static_cast<WORD>(broken.tm_mon + 1);
  out->wDayOfWeek = static_cast<WORD>(broken.tm_wday);
  out->wDay = static_cast<WORD>(broken.tm_mday);
  out->wHour = static_cast<WORD>(broken.tm_hour);
  out->wMinute = static_cast<WORD>(broken.tm_min);
  out->wSecond = static_cast<WORD>(broken.tm_sec);
  out->wMilliseconds = static_cast<WORD>(milliseconds);
}

// Added to each clock reading in Now; atomic because it may be set while other threads read the
// time.
std::atomic<int64_t> WallClockOffsetMs{0};

struct timespec Now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t offset = WallClockOffsetMs.load();
  if (offset != 0) {
    // The remainder keeps the sign of the offset, so the sum can leave the range 0 to 999999999 on
    // either side and needs one second carried or borrowed. At 10.2 s with an offset of -1500 ms,
    // ns is -300000000; the seconds change by -1 and -1 to 8, and ns becomes 700000000, giving 8.7
    // s.
    const int64_t ns = static_cast<int64_t>(now.tv_nsec) + (offset % 1000) * 1000000;
    now.tv_sec += static_cast<time_t>(offset / 1000 + (ns < 0 ? -1 : ns >= 1000000000 ? 1 : 0));
    now.tv_nsec = static_cast<long>(ns < 0 ? ns + 1000000000 : ns >= 1000000000 ? ns - 1000000000 : ns);
  }
  return now;
}

}  // namespace

// Replaces the previous offset instead of adding to it; 0 restores the host's time. Sleep is
// unaffected.
void posix::SetWallClockOffsetMs(int64_t offsetMs) { WallClockOffsetMs.store(offsetMs); }

// 2500 ms becomes 2 s and 500000000 ns, as nanosleep requires the nanoseconds to stay below one
// second. It writes the remaining time back into rest, so a retry waits only for what is left.
void Sleep(DWORD milliseconds) {
  struct timespec rest {};
  rest.tv_sec = static_cast<time_t>(milliseconds / 1000);
  rest.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // A signal delivered to this thread must not cut the sleep short.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void GetSystemTimeAsFileTime(LPFILETIME out) {
  const struct timespec now = Now();
  // One tick is 100 ns, so nanoseconds are divided by 100.
  const uint64_t ticks = TicksFrom1601To1970 + static_cast<uint64_t>(now.tv_sec) * TicksPerSecond +
                         static_cast<uint64_t>(now.tv_nsec) / 100;
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

void GetSystemTime(LPSYSTEMTIME out) {
  const struct timespec now = Now();
  struct tm broken {};
  gmtime_r(&now.tv_sec, &broken);
  FromBrokenDown(broken, static_cast<uint32_t>(now.tv_nsec / 1000000), out);
}

// Differs from GetSystemTime only in localtime_r, which applies the host's time zone.
void GetLocalTime(LPSYSTEMTIME out) {
  const struct timespec now = Now();
  struct tm broken {};
  localtime_r(&now.tv_sec, &broken);
  FromBrokenDown(broken, static_cast<uint32_t>(now.tv_nsec / 1000000), out);
}

// Traced for 1970-01-01: 116444736000000000 ticks are 11644473600 seconds, or 134774 whole days.
// That is less than one cycle, so the year loop walks from 1601 to 1970 with rest 0, giving month
// 1 and day 1. The weekday is 134775 % 7 = 4, a Thursday.
BOOL FileTimeToSystemTime(const FILETIME* in, LPSYSTEMTIME out) {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t ticks = (static_cast<uint64_t>(in->dwHighDateTime) << 32) | in->dwLowDateTime;
  // Windows refuses values with the top bit set.
  if (ticks >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Days from 1601 keep the arithmetic in range for every accepted value.
  const uint64_t seconds = ticks / TicksPerSecond;
  const uint32_t milliseconds = static_cast<uint32_t>((ticks % TicksPerSecond) / 10000);
  const int64_t days = static_cast<int64_t>(seconds / 86400);
  const uint32_t daySeconds = static_cast<uint32_t>(seconds % 86400);
  // Civil date from days since 1601-01-01 (a Monday), on 400-year cycles of 146097 days.
  int64_t rest = days;
  // Every 400-year cycle has the same leap years, so whole cycles are skipped at once and the loop
  // below runs fewer than 400 times.
  int64_t year = 1601 + 400 * (rest / 146097);
  rest %= 146097;
  auto isLeap = [](int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  while (true) {
    const int64_t length = isLeap(year) ? 366 : 365;
    if (rest < length) break;
    rest -= length;
    ++year;
  }
  static const int MonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  // rest is below the length of the year here, so the loop stops by December and month stays
  // inside the table.
  while (true) {
    const int length = MonthDays[month] + (month == 1 && isLeap(year) ? 1 : 0);
    if (rest < length) break;
    rest -= length;
    ++month;
  }
  // The largest accepted value falls in the year 30828, which fits a WORD.
  out->wYear = static_cast<WORD>(year);
  out->wMonth = static_cast<WORD>(month + 1);
  out->wDay = static_cast<WORD>(rest + 1);
  out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  out->wHour = static_cast<WORD>(daySeconds / 3600);
  out->wMinute = static_cast<WORD>((daySeconds / 60) % 60);
  out->wSecond = static_cast<WORD>(daySeconds % 60);
  out->wMilliseconds = static_cast<WORD>(milliseconds);
  return TRUE;
}
