// SPDX-License-Identifier: GPL-2.0-or-later
// The memory volume's fixture text: one directive per line, options as key=value words.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/volumes/memory/memory_volume.h"

namespace posix {

namespace {

// Turns a text fixture into a MemoryVolume, one line at a time, and stops at the first line it
// cannot take. The small parsers at the top report failure by returning false; FixtureParser picks
// the handler by a line's first word and applies the options to the one volume it is building. A
// volume line giving the cluster count must come first, because the other handlers write into that
// volume. The file system name, the NTFS data and the volume-wide move faults are gathered in the
// parser and set after the last line. Errors grow on the way out: the handler names the problem,
// Parse adds the line number and LoadMemoryVolume the file.
constexpr uint64_t TicksPerSecond = 10000000;
// 134774 days lie between the two epochs: 134774 * 86400 seconds * 10^7 ticks gives this number.
constexpr uint64_t TicksFrom1601To1970 = 116444736000000000ULL;
// Items without a time get this one (2020-01-01 00:00:00 UTC): old, and the same on every run.
constexpr uint64_t DefaultTime = TicksFrom1601To1970 + 1577836800ULL * TicksPerSecond;

// One key=value word. HasValue tells "label=" (an empty value) from the bare flag "label", which
// Value alone cannot do.
struct Option {
  std::string Key;
  std::string Value;
  bool HasValue = false;
};

// Splits a line into words: blanks separate, double quotes group, '#' outside quotes starts a comment.
bool Tokenize(const std::string& line, std::vector<std::string>* words, std::string* error) {
  // Quotes may stand inside a word: label="MY DISK" becomes the single word label=MY DISK. There
  // is no escape, so a word cannot hold a double quote.
  words->clear();
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      // Set by the quote itself, so that "" yields an empty word instead of vanishing.
      inWord = true;
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      // A run of blanks adds no empty words, since inWord is false after the first one. '\r'
      // counts as a blank, so fixtures with CRLF line ends parse the same.
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) {
    *error = "a quote is not closed";
    return false;
  }
  if (inWord) words->push_back(word);
  return true;
}

// Cuts at the first '=', so later ones stay in the value: "label=a=b" gives the key "label" and
// the value "a=b".
Option SplitOption(const std::string& word) {
  Option option;
  const size_t equals = word.find('=');
  if (equals == std::string::npos) {
    option.Key = word;
  } else {
    option.Key = word.substr(0, equals);
    option.Value = word.substr(equals + 1);
    option.HasValue = true;
  }
  return option;
}

// Reads decimal, or hexadecimal after 0x. Signs, blanks and trailing text are refused, and *out is
// written only on success. An empty text fails too, which is how callers catch an option without a
// value.
bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  int base = 10;
  size_t at = 0;
  // A lone "0x" stays in base 10 and fails at the 'x'. A leading zero does not mean octal: "010"
  // is 10.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  }
  uint64_t value = 0;
  for (; at < text.size(); at++) {
    const char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests before multiplying, so the value cannot wrap. 18446744073709551615 passes; with a last
    // digit of 6 the limit drops to 1844674407370955160, one below the value so far, and the
    // number is refused.
    if (value > (UINT64_MAX - digit) / static_cast<unsigned>(base)) return false;
    value = value * static_cast<unsigned>(base) + digit;
  }
  *out = value;
  return true;
}

// A byte count with an optional binary suffix: 512, 4k, 10M, 2G.
bool ParseBytes(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t scale = 1;
  std::string digits = text;
  // None of the suffix letters is a hexadecimal digit, so "0x10k" is unambiguous: 16 * 1024 =
  // 16384.
  switch (text.back()) {
    case 'k':
    case 'K':
      scale = uint64_t{1} << 10;
      break;
    case 'm':
    case 'M':
      scale = uint64_t{1} << 20;
      break;
    case 'g':
    case 'G':
      scale = uint64_t{1} << 30;
      break;
    default:
      break;
  }
  if (scale != 1) digits.pop_back();
  uint64_t value;
  // The division keeps the product within 64 bits: 17179869183G is the largest count taken with
  // that suffix. A suffix alone leaves no digits and fails in ParseNumber.
  if (!ParseNumber(digits, &value) || value > UINT64_MAX / scale) return false;
  *out = value * scale;
  return true;
}

// Takes one of the names below, matched exactly, or a number.
bool ParseCode(const std::string& text, DWORD* out) {
  static const struct {
    const char* Name;
    DWORD Code;
  } names[] = {
      {"ERROR_INVALID_FUNCTION", ERROR_INVALID_FUNCTION},
      {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND},
      {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND},
      {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED},
      {"ERROR_INVALID_HANDLE", ERROR_INVALID_HANDLE},
      {"ERROR_INVALID_DATA", ERROR_INVALID_DATA},
      {"ERROR_WRITE_PROTECT", ERROR_WRITE_PROTECT},
      {"ERROR_NOT_READY", ERROR_NOT_READY},
      {"ERROR_CRC", ERROR_CRC},
      {"ERROR_READ_FAULT", ERROR_READ_FAULT},
      {"ERROR_GEN_FAILURE", ERROR_GEN_FAILURE},
      {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION},
      {"ERROR_LOCK_VIOLATION", ERROR_LOCK_VIOLATION},
      {"ERROR_HANDLE_EOF", ERROR_HANDLE_EOF},
      {"ERROR_NOT_SUPPORTED", ERROR_NOT_SUPPORTED},
      {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER},
      {"ERROR_DISK_FULL", ERROR_DISK_FULL},
      {"ERROR_MORE_DATA", ERROR_MORE_DATA},
      {"ERROR_IO_DEVICE", ERROR_IO_DEVICE},
      {"ERROR_FILE_CORRUPT", ERROR_FILE_CORRUPT},
      {"ERROR_DISK_CORRUPT", ERROR_DISK_CORRUPT},
  };
  for (const auto& entry : names) {
    if (text == entry.Name) {
      *out = entry.Code;
      return true;
    }
  }
  uint64_t value;
  // 0 is refused because it stands for "no error": BitmapLine reads a code of 0 as no error given.
  if (!ParseNumber(text, &value) || value == 0 || value > UINT32_MAX) return false;
  *out = static_cast<DWORD>(value);
  return true;
}

// "CODE" (every request) or "CODE:N" (the next N requests).
bool ParseCountedError(const std::string& text, CountedFault* out) {
  const size_t colon = text.find(':');
  uint64_t count = CountedFault::Forever;
  if (colon != std::string::npos) {
    // Forever marks a fault without an end, so a written count must stay below it. A count of 0 is
    // refused as well.
    if (!ParseNumber(text.substr(colon + 1), &count) || count == 0 || count >= CountedFault::Forever) return false;
  }
  // Without a colon the position is npos and substr returns the whole text. "ERROR_CRC:2" sets
  // Code to ERROR_CRC and Remaining to 2.
  if (!ParseCode(text.substr(0, colon), &out->Code)) return false;
  out->Remaining = static_cast<uint32_t>(count);
  return true;
}

// A flag (every request) or "=N" (the next N requests).
bool ParseCountedFlag(const Option& option, CountedFault* out) {
  uint64_t count = CountedFault::Forever;
  if (option.HasValue && (!ParseNumber(option.Value, &count) || count == 0 || count >= CountedFault::Forever))
    return false;
  // Code is left as it was; a flag carries only a count.
  out->Remaining = static_cast<uint32_t>(count);
  return true;
}

// "A-B" (both included) or "A+N" (N clusters from A), as [begin, end).
bool ParseRange(const std::string& text, uint64_t* begin, uint64_t* end) {
  // '+' is looked for before '-'. "5+3" and "5-7" both give [5, 8), and a single number such as
  // "5" gives [5, 6).
  const size_t plus = text.find('+');
  const size_t minus = text.find('-');
  uint64_t a, b;
  if (plus != std::string::npos) {
    if (!ParseNumber(text.substr(0, plus), &a) || !ParseNumber(text.substr(plus + 1), &b) || b > UINT64_MAX - a)
      return false;
    *begin = a;
    *end = a + b;
    return true;
  }
  if (minus != std::string::npos) {
    // The last cluster is included, so the end is b + 1; UINT64_MAX is refused because that sum
    // would wrap to 0.
    if (!ParseNumber(text.substr(0, minus), &a) || !ParseNumber(text.substr(minus + 1), &b) || b < a || b == UINT64_MAX)
      return false;
    *begin = a;
    *end = b + 1;
    return true;
  }
  if (!ParseNumber(text, &a) || a == UINT64_MAX) return false;
  *begin = a;
  *end = a + 1;
  return true;
}

// "LCN+COUNT" and "virtual:COUNT" (or "virtual COUNT"), separated by commas.
bool ParseExtents(const std::string& text, std::vector<ExtentRun>* runs) {
  // The runs carry the VCN where they end, not their length: "100+4,virtual:2,50+1" becomes {4,
  // 100}, {6, -1}, {7, 50}. The start of a run is the end of the one before it, or 0 for the
  // first.
  runs->clear();
  uint64_t vcn = 0;
  size_t at = 0;
  // The <= lets an empty piece after a trailing comma be seen and refused; an empty text fails in
  // the same way. After the last piece, at is size + 1 and the loop ends.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(at, comma - at);
    while (!piece.empty() && piece.front() == ' ') piece.erase(piece.begin());
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    uint64_t length;
    int64_t lcn;
    if (piece.rfind("virtual", 0) == 0) {
      std::string count = piece.substr(7);
      while (!count.empty() && (count.front() == ':' || count.front() == ' ')) count.erase(count.begin());
      if (!ParseNumber(count, &length)) return false;
      // An LCN of -1 marks a run without clusters on the volume. Real starts are limited to
      // INT64_MAX, so that the signed cast cannot produce a negative number.
      lcn = -1;
    } else {
      const size_t plus = piece.find('+');
      uint64_t start;
      if (plus == std::string::npos || !ParseNumber(piece.substr(0, plus), &start) ||
          !ParseNumber(piece.substr(plus + 1), &length) || start > static_cast<uint64_t>(INT64_MAX))
        return false;
      lcn = static_cast<int64_t>(start);
    }
    // Keeps the running VCN from wrapping. Empty runs are refused, so the end VCNs strictly
    // increase.
    if (length == 0 || length > UINT64_MAX - vcn) return false;
    vcn += length;
    runs->push_back({vcn, lcn});
    at = comma + 1;
  }
  return true;
}

// Absolute "YYYY-MM-DD[THH:MM:SS]" (UTC), relative "-23h", "+2d", "-90m", "-10s", or "now".
bool ParseTime(const std::string& text, uint64_t now, FILETIME* out) {
  uint64_t ticks;
  if (text == "now") {
    ticks = now;
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    // A sign, at least one digit and a unit are needed.
    if (text.size() < 3) return false;
    uint64_t unit;
    switch (text.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return false;
    }
    uint64_t amount;
    // The number lies between the sign and the unit: for "-23h", substr(1, 2) is "23", which gives
    // 23 * 3600 seconds.
    if (!ParseNumber(text.substr(1, text.size() - 2), &amount) || amount > 100000ULL * 365 * 86400 / unit) return false;
    const uint64_t delta = amount * unit * TicksPerSecond;
    if (text[0] == '-') {
      // FILETIME cannot express a time before 1601, so a larger step back is refused instead of
      // wrapping.
      if (delta > now) return false;
      ticks = now - delta;
    } else {
      ticks = now + delta;
    }
  } else {
    unsigned year, month, day, hour = 0, minute = 0, second = 0;
    char tail = 0;
    // The number of fields read tells the forms apart: 3 is a bare date, which must be exactly 10
    // characters long; 6 is a date with a full time; 7 means that one more character followed,
    // which must be 'Z'. A time without seconds yields 5 and is refused.
    int fields =
        std::sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &year, &month, &day, &hour, &minute, &second, &tail);
    if (!(fields == 3 && text.size() == 10) && !(fields == 6) && !(fields == 7 && tail == 'Z')) return false;
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
      return false;
    // Days from 1601-01-01 by the civil-calendar formula.
    const int y = static_cast<int>(year) - (month <= 2 ? 1 : 0);
    // The year is counted from March, so that a leap day falls at its end, and 400-year eras have
    // a fixed 146097 days. For 2020-01-01: y = 2019, era = 5, yoe = 19, doy = 306, doe = 7245.
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int m = static_cast<int>(month);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<int>(day) - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves the zero point to 1970-01-01. The example goes on as 5 * 146097 + 7245 - 719468
    // = 18262 days, or 1577836800 seconds, the same number as in DefaultTime.
    const int64_t daysFrom1970 = static_cast<int64_t>(era) * 146097 + doe - 719468;
    const int64_t seconds = daysFrom1970 * 86400 + hour * 3600 + minute * 60 + second;
    // Signed arithmetic, because dates before 1970 give negative seconds. The lower limit of 1601
    // on the year keeps the sum from falling below zero.
    ticks = static_cast<uint64_t>(static_cast<int64_t>(TicksFrom1601To1970) + seconds * int64_t{10000000});
  }
  out->dwLowDateTime = static_cast<DWORD>(ticks);
  out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// Takes a comma-separated list of names and numbers starting with 0x, and ORs them into *out. Bits
// already there stay, so a second attr= on the same item adds to the first.
bool ParseAttributes(const std::string& text, DWORD* out) {
  static const struct {
    const char* Name;
    DWORD Bit;
  } names[] = {
      {"readonly", FILE_ATTRIBUTE_READONLY},
      {"read-only", FILE_ATTRIBUTE_READONLY},
      {"hidden", FILE_ATTRIBUTE_HIDDEN},
      {"system", FILE_ATTRIBUTE_SYSTEM},
      {"directory", FILE_ATTRIBUTE_DIRECTORY},
      {"archive", FILE_ATTRIBUTE_ARCHIVE},
      {"normal", FILE_ATTRIBUTE_NORMAL},
      {"temporary", FILE_ATTRIBUTE_TEMPORARY},
      {"sparse", FILE_ATTRIBUTE_SPARSE_FILE},
      {"reparse", FILE_ATTRIBUTE_REPARSE_POINT},
      {"compressed", FILE_ATTRIBUTE_COMPRESSED},
      {"offline", FILE_ATTRIBUTE_OFFLINE},
      {"not-indexed", FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
      {"encrypted", FILE_ATTRIBUTE_ENCRYPTED},
  };
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string name = text.substr(at, comma - at);
    bool known = false;
    for (const auto& entry : names) {
      if (name == entry.Name) {
        *out |= entry.Bit;
        known = true;
      }
    }
    uint64_t raw;
    if (!known && name.size() > 2 && name[0] == '0' && ParseNumber(name, &raw) && raw <= UINT32_MAX) {
      *out |= static_cast<DWORD>(raw);
      known = true;
    }
    // One unknown name fails the whole list, though the bits before it are already set; the caller
    // then drops the item.
    if (!known) return false;
    at = comma + 1;
  }
  return true;
}

// UTF-8 to UTF-16 units; "{U+XXXX}" puts one unit as it is (lone surrogates included).
std::wstring Wide(const std::string& text) {
  std::wstring out;
  size_t at = 0;
  auto decode = [&out](const std::string& piece) {
    // MultiByteToWideChar fails for a length of 0, so an empty piece is skipped.
    if (piece.empty()) return;
    const int size = MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), wide.data(), size);
    out += wide;
  };
  while (at < text.size()) {
    const size_t escape = text.find("{U+", at);
    if (escape == std::string::npos) break;
    const size_t close = text.find('}', escape);
    uint64_t unit;
    // The prefix makes ParseNumber read hexadecimal. The number of digits is free, so {U+41} works
    // too, while {U+} leaves a bare "0x" and fails.
    if (close == std::string::npos || !ParseNumber("0x" + text.substr(escape + 3, close - escape - 3), &unit) ||
        unit > 0xFFFF) {
      // A malformed escape is kept as text: the part up to and including "{U+" is copied and the
      // search goes on behind it. The cut falls after an ASCII character, so it never splits a
      // UTF-8 sequence.
      decode(text.substr(at, escape + 3 - at));
      at = escape + 3;
      continue;
    }
    // The text before the escape is decoded on its own, and the unit is then appended without
    // conversion. "A{U+D800}B" becomes three units with the lone surrogate in the middle.
    decode(text.substr(at, escape - at));
    out.push_back(static_cast<wchar_t>(unit));
    at = close + 1;
  }
  decode(text.substr(at));
  return out;
}

// Holds the state of one fixture and does not reset it, so a parser serves for a single Parse.
class FixtureParser {
 public:
  std::shared_ptr<MemoryVolume> Parse(const std::string& text, std::string* error) {
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    // The clock is read once, so relative times in the same fixture are measured from the same
    // moment.
    now_ = (static_cast<uint64_t>(nowTime.dwHighDateTime) << 32) | nowTime.dwLowDateTime;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      number++;
      std::string problem;
      if (!ParseLine(line, &problem)) {
        *error = "line " + std::to_string(number) + ": " + problem;
        return nullptr;
      }
    }
    if (!volume_) {
      *error = "the fixture has no 'volume clusters=N' line";
      return nullptr;
    }
    // Chosen at the end because an ntfs line may follow the volume line. A name given with fs=
    // wins over both defaults.
    if (!fileSystemGiven_) volume_->SetFileSystemName(hasNtfs_ ? L"NTFS" : L"FAT32");
    if (hasNtfs_) volume_->SetNtfsData(ntfs_);
    volume_->SetVolumeMoveFaults(volumeFaults_);
    return volume_;
  }

 private:
  bool ParseLine(const std::string& line, std::string* error) {
    std::vector<std::string> words;
    if (!Tokenize(line, &words, error)) return false;
    // Blank and comment lines are accepted, even before the volume line, and still count in the
    // line numbers of errors.
    if (words.empty()) return true;
    const std::string directive = words[0];
    std::vector<Option> options;
    for (size_t i = 1; i < words.size(); i++) options.push_back(SplitOption(words[i]));
    if (directive == "volume") return VolumeLine(options, error);
    if (!volume_) {
      *error = "the first line must be 'volume clusters=N'";
      return false;
    }
    if (directive == "ntfs") return NtfsLine(options, error);
    // Lines with positional words (used, delay and the items) get the raw words. The others get
    // only options, already split.
    if (directive == "used") return UsedLine(words, error);
    if (directive == "bitmap") return BitmapLine(options, error);
    if (directive == "retrieval") return RetrievalLine(options, error);
    if (directive == "delay") return DelayLine(words, error);
    if (directive == "moves") return MovesLine(options, error);
    if (directive == "file" || directive == "dir" || directive == "meta") return ItemLine(directive, words, error);
    *error = "unknown line '" + directive + "'";
    return false;
  }

  // Returns false in all cases, so that a handler can report and fail in one statement.
  static bool Unknown(const Option& option, const char* line, std::string* error) {
    *error = "unknown or malformed option '" + option.Key + (option.HasValue ? "=" + option.Value : "") + "' in '" +
             line + "'";
    return false;
  }

  // Goes over the options twice: the MemoryVolume needs its geometry when it is constructed, while
  // label, fs and the flags are set on the finished object. This lets the options stand in any
  // order. Later volume lines may change those settings but not the geometry.
  bool VolumeLine(const std::vector<Option>& options, std::string* error) {
    uint64_t clusters = 0, sector = 512, cluster = 4096;
    bool geometry = false;
    for (const Option& option : options) {
      uint64_t value;
      if (option.Key == "clusters" || option.Key == "bytes-per-sector" || option.Key == "bytes-per-cluster") {
        if (!ParseNumber(option.Value, &value)) return Unknown(option, "volume", error);
        geometry = true;
        if (option.Key == "clusters") clusters = value;
        if (option.Key == "bytes-per-sector") sector = value;
        if (option.Key == "bytes-per-cluster") cluster = value;
      }
    }
    if (geometry && volume_) {
      *error = "the geometry is given by the first volume line only";
      return false;
    }
    if (!volume_) {
      if (clusters == 0 || clusters > (uint64_t{1} << 32)) {  // two bitmaps of 512 MiB at most
        *error = "the first line must be 'volume clusters=N' with N from 1 to 2^32";
        return false;
      }
      // x & (x - 1) is 0 only for powers of two: 4096 & 4095 is 0, 5000 & 4999 is not. Sectors go
      // from 512 bytes to 64 KiB, clusters from one sector to 2 MiB.
      if (sector < 512 || sector > 65536 || (sector & (sector - 1)) != 0 || cluster < sector ||
          cluster > (uint64_t{1} << 21) || (cluster & (cluster - 1)) != 0) {
        *error = "bytes-per-sector and bytes-per-cluster must be powers of two, the cluster no smaller";
        return false;
      }
      volume_ = std::make_shared<MemoryVolume>(clusters, static_cast<uint32_t>(sector), static_cast<uint32_t>(cluster));
    }
    for (const Option& option : options) {
      uint64_t value;
      if (option.Key == "clusters" || option.Key == "bytes-per-sector" || option.Key == "bytes-per-cluster") {
        continue;
      } else if (option.Key == "fs" && option.HasValue && !option.Value.empty()) {
        volume_->SetFileSystemName(Wide(option.Value));
        fileSystemGiven_ = true;
      } else if (option.Key == "label" && option.HasValue) {
        volume_->SetLabel(Wide(option.Value));
      } else if (option.Key == "serial" && option.HasValue && ParseNumber("0x" + option.Value, &value) &&
                 value <= UINT32_MAX) {
        volume_->SetSerialNumber(static_cast<uint32_t>(value));
      } else if (option.Key == "read-only" && !option.HasValue) {
        volume_->SetReadOnly(true);
      } else if (option.Key == "not-mounted" && !option.HasValue) {
        volume_->SetMounted(false);
      } else {
        return Unknown(option, "volume", error);
      }
    }
    return true;
  }

  bool NtfsLine(const std::vector<Option>& options, std::string* error) {
    // Only the first ntfs line sets the defaults; later ones change single fields and keep the
    // rest. A bare "ntfs" is enough to make the volume report NTFS data.
    if (!hasNtfs_) {
      ntfs_ = NTFS_VOLUME_DATA_BUFFER{};
      ntfs_.BytesPerCluster = volume_->BytesPerCluster();
      ntfs_.BytesPerFileRecordSegment = 1024;
    }
    hasNtfs_ = true;
    for (const Option& option : options) {
      uint64_t value;
      // The buffer's fields are signed 64-bit numbers, so larger values are refused before the
      // cast.
      if (!option.HasValue || !ParseNumber(option.Value, &value) || (value > static_cast<uint64_t>(INT64_MAX))) {
        return Unknown(option, "ntfs", error);
      }
      const LONGLONG signedValue = static_cast<LONGLONG>(value);
      if (option.Key == "mft-start") {
        ntfs_.MftStartLcn.QuadPart = signedValue;
      } else if (option.Key == "mft-valid") {
        ntfs_.MftValidDataLength.QuadPart = signedValue;
      } else if (option.Key == "mft-zone-start") {
        ntfs_.MftZoneStart.QuadPart = signedValue;
      } else if (option.Key == "mft-zone-end") {
        ntfs_.MftZoneEnd.QuadPart = signedValue;
      } else if (option.Key == "mirror") {
        ntfs_.Mft2StartLcn.QuadPart = signedValue;
      } else if (option.Key == "reserved") {
        ntfs_.TotalReserved.QuadPart = signedValue;
      } else if (option.Key == "bytes-per-cluster" && value <= UINT32_MAX) {
        ntfs_.BytesPerCluster = static_cast<DWORD>(value);
      } else if (option.Key == "bytes-per-record" && value <= UINT32_MAX) {
        ntfs_.BytesPerFileRecordSegment = static_cast<DWORD>(value);
      } else {
        return Unknown(option, "ntfs", error);
      }
    }
    const DWORD cluster = ntfs_.BytesPerCluster;
    // Computed after the loop, when both sizes are final. The division rounds down: 1024-byte
    // records give 2 with 512-byte clusters and 0 with 4096-byte ones. A cluster size of 0 is
    // accepted and must not reach the division.
    ntfs_.ClustersPerFileRecordSegment = cluster == 0 ? 0 : ntfs_.BytesPerFileRecordSegment / cluster;
    return true;
  }

  // Takes any number of words, each a comma-separated list, as in "used 0-15,100+8 200". Ranges
  // are marked as they are read; if a later one fails, Parse returns no volume, so the partial
  // marks do not matter.
  bool UsedLine(const std::vector<std::string>& words, std::string* error) {
    for (size_t i = 1; i < words.size(); i++) {
      size_t at = 0;
      const std::string& word = words[i];
      while (at <= word.size()) {
        size_t comma = word.find(',', at);
        if (comma == std::string::npos) comma = word.size();
        uint64_t begin, end;
        const std::string range = word.substr(at, comma - at);
        if (!ParseRange(range, &begin, &end) || !volume_->MarkUsed(begin, end)) {
          *error = "'" + range + "' is not a cluster range inside the volume (A-B or A+N)";
          return false;
        }
        at = comma + 1;
      }
    }
    return true;
  }

  bool BitmapLine(const std::vector<Option>& options, std::string* error) {
    DWORD code = 0;
    uint64_t after = 0;
    for (const Option& option : options) {
      uint64_t value;
      // The body is empty because ParseCode has already stored the code. A malformed value makes
      // the condition false and falls through to Unknown, the pattern used in ItemLine too.
      if (option.Key == "error" && ParseCode(option.Value, &code)) {
      } else if (option.Key == "after" && ParseNumber(option.Value, &value) && value < UINT32_MAX) {
        after = value;
      } else if (option.Key == "chunk" && ParseNumber(option.Value, &value) && value > 0 && value % 8 == 0) {
        volume_->SetBitmapChunk(value);
      } else {
        return Unknown(option, "bitmap", error);
      }
    }
    // Checked after the loop, so that after= may stand before error=. Both must be on the same
    // line, since code and after are local.
    if (after != 0 && code == 0) {
      *error = "'after=' needs 'error='";
      return false;
    }
    if (code != 0) volume_->SetBitmapError(code, static_cast<uint32_t>(after));
    return true;
  }

  bool RetrievalLine(const std::vector<Option>& options, std::string* error) {
    for (const Option& option : options) {
      uint64_t value;
      if (option.Key == "batch" && ParseNumber(option.Value, &value) && value > 0 && value < 1000000) {
        volume_->SetExtentBatch(static_cast<size_t>(value));
      } else {
        return Unknown(option, "retrieval", error);
      }
    }
    return true;
  }

  bool DelayLine(const std::vector<std::string>& words, std::string* error) {
    // A missing or an extra word becomes an empty text, which ParseNumber refuses, so one message
    // covers every mistake. "delay 50 ms" fails for this reason.
    std::string text = words.size() == 2 ? words[1] : "";
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) text.resize(text.size() - 2);
    uint64_t value;
    if (!ParseNumber(text, &value) || value > 60000) {
      *error = "'delay' takes one time in milliseconds, at most 60000 (delay 50ms)";
      return false;
    }
    volume_->SetDelay(static_cast<uint32_t>(value));
    return true;
  }

  // Shared by the moves line and the items. It accepts both spellings of the error key, and each
  // caller shuts out the one that does not belong to it: "move-error" on a moves line, "error" on
  // an item.
  bool MoveFault(const Option& option, MemoryItemFaults* faults) {
    if (option.Key == "move-error" || option.Key == "error") return ParseCountedError(option.Value, &faults->MoveError);
    if (option.Key == "split") return ParseCountedFlag(option, &faults->Split);
    if (option.Key == "elsewhere") return ParseCountedFlag(option, &faults->Elsewhere);
    return false;
  }

  bool MovesLine(const std::vector<Option>& options, std::string* error) {
    for (const Option& option : options) {
      // Several moves lines add up in volumeFaults_, and a repeated key replaces the earlier
      // setting.
      if (option.Key == "move-error" || !MoveFault(option, &volumeFaults_)) return Unknown(option, "moves", error);
    }
    return true;
  }

  bool ItemLine(const std::string& kind, const std::vector<std::string>& words, std::string* error) {
    if (words.size() < 2) {
      *error = "'" + kind + "' needs a path";
      return false;
    }
    MemoryItem item;
    std::string path = words[1];
    // Works on the UTF-8 bytes, where '/' cannot be part of a longer sequence. It runs before
    // Wide, so {U+002F} still puts a real slash into a name.
    for (char& c : path)
      if (c == '/') c = '\\';
    item.Path = Wide(path);
    item.Directory = kind == "dir";
    item.Metafile = kind == "meta";
    FILETIME defaultTime;
    defaultTime.dwLowDateTime = static_cast<DWORD>(DefaultTime);
    defaultTime.dwHighDateTime = static_cast<DWORD>(DefaultTime >> 32);
    item.Info.CreationTime = item.Info.LastAccessTime = item.Info.LastWriteTime = defaultTime;
    bool accessedGiven = false;
    for (size_t i = 2; i < words.size(); i++) {
      const Option option = SplitOption(words[i]);
      uint64_t value;
      if (option.Key == "size" && ParseBytes(option.Value, &value)) {
        item.Info.Size = value;
        // Lets size=0 be told from an item without a size.
        item.SizeGiven = true;
      } else if (option.Key == "short" && option.HasValue && !option.Value.empty()) {
        item.Info.ShortName = Wide(option.Value);
      } else if (option.Key == "attr" && ParseAttributes(option.Value, &item.Info.Attributes)) {
      } else if (option.Key == "written" && ParseTime(option.Value, now_, &item.Info.LastWriteTime)) {
        // The access time follows the write time until accessed= is given. With the flag the order
        // does not matter: a later written= no longer overwrites an explicit access time.
        if (!accessedGiven) item.Info.LastAccessTime = item.Info.LastWriteTime;
      } else if (option.Key == "created" && ParseTime(option.Value, now_, &item.Info.CreationTime)) {
      } else if (option.Key == "accessed" && ParseTime(option.Value, now_, &item.Info.LastAccessTime)) {
        accessedGiven = true;
      } else if (option.Key == "extents" && ParseExtents(option.Value, &item.Runs)) {
      } else if (option.Key == "open-error" && ParseCode(option.Value, &item.Faults.OpenError)) {
      } else if (option.Key == "extents-error" && ParseCode(option.Value, &item.Faults.ExtentsError)) {
      } else if (option.Key == "nomove" && !option.HasValue) {
        // Short for move-error=ERROR_ACCESS_DENIED without a count. Both set the same fault, so
        // the later one on the line wins.
        item.Faults.MoveError = {ERROR_ACCESS_DENIED, CountedFault::Forever};
      } else if (option.Key != "error" && MoveFault(option, &item.Faults)) {
      } else {
        return Unknown(option, kind.c_str(), error);
      }
    }
    // The message from AddItem gets the path in front, spelled as in the fixture and not as
    // converted.
    if (!volume_->AddItem(item, error)) {
      *error = "'" + words[1] + "': " + *error;
      return false;
    }
    return true;
  }

  // Null until a volume line has passed its checks. ParseLine turns other directives away until
  // then, so their handlers use it without a test.
  std::shared_ptr<MemoryVolume> volume_;
  bool fileSystemGiven_ = false;
  bool hasNtfs_ = false;
  NTFS_VOLUME_DATA_BUFFER ntfs_{};
  // Collected from the moves lines and handed over once, after the last line.
  MemoryItemFaults volumeFaults_;
  // The time of the parse in FILETIME ticks, the base for "now" and relative times.
  uint64_t now_ = 0;
};

}  // namespace

std::shared_ptr<MemoryVolume> BuildMemoryVolume(const std::string& text, std::string* error) {
  FixtureParser parser;
  return parser.Parse(text, error);
}

// The same as BuildMemoryVolume, for callers that need only the provider interface.
std::shared_ptr<VolumeProvider> ParseMemoryVolume(const std::string& text, std::string* error) {
  return BuildMemoryVolume(text, error);
}

std::shared_ptr<VolumeProvider> LoadMemoryVolume(const std::string& hostPath, std::string* error) {
  std::ifstream file(hostPath, std::ios::binary);
  if (!file) {
    *error = "cannot read the memory fixture '" + hostPath + "': " + std::strerror(errno);
    return nullptr;
  }
  // An empty file gives an empty text, which then fails for want of a volume line.
  std::ostringstream text;
  text << file.rdbuf();
  std::string problem;
  auto volume = BuildMemoryVolume(text.str(), &problem);
  if (!volume) *error = "memory fixture '" + hostPath + "', " + problem;
  return volume;
}

}  // namespace posix
