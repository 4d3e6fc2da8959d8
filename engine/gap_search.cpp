// Finding a run of free clusters in the volume bitmap, a 64-bit word at a time.
#include "engine/gap_search.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "engine/messages.h"

namespace {

constexpr uint64_t BitmapBytes = 32768;
constexpr uint64_t ClustersPerAnswer = BitmapBytes * 8;

// One answer of the file system: the header and room for 262,144 clusters.
struct BitmapAnswer {
  LARGE_INTEGER StartingLcn;
  LARGE_INTEGER BitmapSize;
  alignas(8) uint8_t Bits[BitmapBytes];
};
static_assert(sizeof(BitmapAnswer) == 16 + BitmapBytes);

inline uint64_t LoadWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The first index in [index, limit) whose bit, xored with flip, is set; limit when there is none.
// flip 0 finds a used cluster, all ones a free one. Uniform words are skipped four at a time.
inline uint64_t FindBit(const uint8_t* bits, uint64_t index, uint64_t limit, uint64_t flip) {
  const uint64_t words = (limit + 63) / 64;
  uint64_t at = index / 64;
  uint64_t word = (LoadWord(bits + at * 8) ^ flip) & (~0ULL << (index % 64));
  if (word == 0) {
    at++;
    while (at + 4 <= words) {
      const uint64_t a = LoadWord(bits + at * 8) ^ flip;
      const uint64_t b = LoadWord(bits + at * 8 + 8) ^ flip;
      const uint64_t c = LoadWord(bits + at * 8 + 16) ^ flip;
      const uint64_t d = LoadWord(bits + at * 8 + 24) ^ flip;
      if ((a | b | c | d) != 0) {
        // The first of the four words that is not uniform.
        uint64_t first = d;
        uint64_t step = 3;
        first = c != 0 ? c : first;
        step = c != 0 ? 2 : step;
        first = b != 0 ? b : first;
        step = b != 0 ? 1 : step;
        first = a != 0 ? a : first;
        step = a != 0 ? 0 : step;
        const uint64_t found = (at + step) * 64 + static_cast<uint64_t>(std::countr_zero(first));
        return found < limit ? found : limit;
      }
      at += 4;
    }
    for (;; at++) {
      if (at >= words) return limit;
      word = LoadWord(bits + at * 8) ^ flip;
      if (word != 0) break;
    }
  }
  const uint64_t found = at * 64 + static_cast<uint64_t>(std::countr_zero(word));
  return found < limit ? found : limit;
}

// The excluded zones that meet [begin, end), cut to it, in ascending order and joined where they
// overlap or touch. Returns how many there are (at most three).
int ZonesWithin(const ExcludeZone* zones, uint64_t begin, uint64_t end, ExcludeZone* out) {
  int count = 0;
  for (int i = 0; i < 3; i++) {
    const uint64_t from = zones[i].Start > begin ? zones[i].Start : begin;
    const uint64_t to = zones[i].End < end ? zones[i].End : end;
    if (from >= to) continue;
    int at = count++;
    while (at > 0 && out[at - 1].Start > from) {
      out[at] = out[at - 1];
      at--;
    }
    out[at] = ExcludeZone{from, to};
  }
  int joined = 0;
  for (int i = 0; i < count; i++) {
    if (joined > 0 && out[i].Start <= out[joined - 1].End) {
      if (out[i].End > out[joined - 1].End) out[joined - 1].End = out[i].End;
    } else {
      out[joined++] = out[i];
    }
  }
  return joined;
}

struct Gap {
  uint64_t Begin;
  uint64_t End;
};

}  // namespace

int SearchGap(DefragState* state, uint64_t fromLcn, uint64_t neededClusters, int requireFit, uint64_t* gapStart,
              uint64_t* gapEnd) {
  if (fromLcn >= state->TotalClusters) return 0;

  BitmapAnswer answer;
  bool previousUsed = true;
  uint64_t gapBegin = 0;
  bool haveBiggest = false;
  Gap biggest{0, 0};
  uint64_t request = fromLcn;
  bool firstAnswer = true;

  auto deliver = [&](uint64_t begin, uint64_t end) {
    *gapStart = begin;
    if (gapEnd) *gapEnd = end;
    return 1;
  };
  // A gap closed by a used cluster or by the end of the volume: delivered when it qualifies,
  // else remembered when it is the biggest so far (the lowest wins a tie).
  auto closeGap = [&](uint64_t begin, uint64_t end) {
    uint64_t size = end - begin;
    if (DebugLevel.load() >= 6) {
      ReportLevel(6, nullptr, "Gap found: LCN=%lld, Size=%lld", static_cast<long long>(begin),
                  static_cast<long long>(size));
    }
    if (begin >= fromLcn && size >= neededClusters) return true;
    if (!haveBiggest || size > biggest.End - biggest.Begin) {
      haveBiggest = true;
      biggest = Gap{begin, end};
    }
    return false;
  };

  for (;;) {
    STARTING_LCN_INPUT_BUFFER input;
    input.StartingLcn.QuadPart = static_cast<LONGLONG>(request);
    DWORD returned = 0;
    DWORD error = 0;
    if (!DeviceIoControl(state->VolumeDeviceHandle, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input, &answer,
                         sizeof answer, &returned, nullptr)) {
      error = GetLastError();
      if (error != ERROR_MORE_DATA) {
        ReportLevel(1, nullptr, "ERROR: could not get volume bitmap: %s", SystemErrorText(error).c_str());
        return 0;
      }
    }
    uint64_t base = static_cast<uint64_t>(answer.StartingLcn.QuadPart);
    uint64_t volumeEnd = base + static_cast<uint64_t>(answer.BitmapSize.QuadPart);
    if (request >= volumeEnd) return 0;

    // The clusters this answer holds: the full buffer, or what is left of the volume. An answer cut
    // shorter than the buffer says so by the bytes it returned.
    uint64_t held = volumeEnd - base;
    if (held > ClustersPerAnswer) held = ClustersPerAnswer;
    if (returned >= offsetof(BitmapAnswer, Bits) && returned < sizeof answer) {
      uint64_t sent = (static_cast<uint64_t>(returned) - offsetof(BitmapAnswer, Bits)) * 8;
      if (sent < held) held = sent;
    }
    if (held == 0) {
      // An answer without a single cluster would repeat forever.
      ReportLevel(1, nullptr, "ERROR: could not get volume bitmap: %s", SystemErrorText(ERROR_INVALID_DATA).c_str());
      return 0;
    }
    // The word holding the last cluster may reach past the bytes written: give it defined contents.
    uint64_t usedBytes = (held + 7) / 8;
    uint64_t paddedBytes = (usedBytes + 7) / 8 * 8;
    std::memset(answer.Bits + usedBytes, 0, paddedBytes - usedBytes);

    uint64_t scanEnd = base + held;
    // Only the first answer is scanned from its lowered start; a later one that begins below the
    // request would otherwise show clusters already scanned a second time.
    uint64_t lcn = firstAnswer || base > request ? base : request;
    firstAnswer = false;

    // The answer in stretches between the excluded zones; a zone's clusters count as used.
    ExcludeZone zones[3];
    const int zoneCount = ZonesWithin(state->Excludes, lcn, scanEnd, zones);
    for (int zone = 0; zone <= zoneCount; zone++) {
      const uint64_t stretchEnd = zone < zoneCount ? zones[zone].Start : scanEnd;
      const uint64_t limit = stretchEnd - base;
      uint64_t index = lcn - base;
      while (index < limit) {
        if (previousUsed) {
          index = FindBit(answer.Bits, index, limit, ~0ULL);
          if (index >= limit) break;
          gapBegin = base + index;
          previousUsed = false;
        }
        index = FindBit(answer.Bits, index, limit, 0);
        if (index >= limit) break;
        if (closeGap(gapBegin, base + index)) return deliver(gapBegin, base + index);
        previousUsed = true;
      }
      if (zone == zoneCount) break;
      if (!previousUsed) {
        if (closeGap(gapBegin, zones[zone].Start)) return deliver(gapBegin, zones[zone].Start);
        previousUsed = true;
      }
      lcn = zones[zone].End;
    }

    if (error == ERROR_MORE_DATA && scanEnd < volumeEnd) {
      request = scanEnd;
      continue;
    }
    if (!previousUsed) {
      if (closeGap(gapBegin, scanEnd)) return deliver(gapBegin, scanEnd);
    }
    break;
  }

  if (requireFit || !haveBiggest) return 0;
  return deliver(biggest.Begin, biggest.End);
}
