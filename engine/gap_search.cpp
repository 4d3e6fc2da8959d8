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

// The clusters [base, base + count) of one answer, with the excluded zones laid over them.
class AnswerView {
 public:
  AnswerView(const uint8_t* bits, uint64_t base, uint64_t count, const ExcludeZone* zones)
      : bits_(bits), base_(base), end_(base + count), zones_(zones) {}

  // The first used cluster in [lcn, end), or end when there is none.
  uint64_t NextUsed(uint64_t lcn) const {
    if (lcn >= end_) return end_;
    if (ExcludedEnd(lcn) != lcn) return lcn;
    uint64_t found = NextBit(lcn, 0);
    for (int i = 0; i < 3; i++) {
      const ExcludeZone& zone = zones_[i];
      if (zone.Start < zone.End && zone.Start > lcn && zone.Start < found) found = zone.Start;
    }
    return found;
  }

  // The first free cluster in [lcn, end), or end when there is none.
  uint64_t NextFree(uint64_t lcn) const {
    for (;;) {
      if (lcn >= end_) return end_;
      uint64_t past = ExcludedEnd(lcn);
      if (past != lcn) {
        lcn = past;
        continue;
      }
      uint64_t found = NextBit(lcn, ~0ULL);
      if (found >= end_ || ExcludedEnd(found) == found) return found;
      lcn = found;
    }
  }

 private:
  // When lcn lies in an excluded zone, the end of that zone; else lcn itself.
  uint64_t ExcludedEnd(uint64_t lcn) const {
    for (int i = 0; i < 3; i++) {
      if (zones_[i].Start <= lcn && lcn < zones_[i].End) return zones_[i].End;
    }
    return lcn;
  }

  // The first cluster in [lcn, end) whose bit differs from the bits of flip (0: find a set bit,
  // all ones: find a clear bit). Words are loaded from their byte offset, so the base need not
  // be word-aligned.
  uint64_t NextBit(uint64_t lcn, uint64_t flip) const {
    uint64_t index = lcn - base_;
    uint64_t limit = end_ - base_;
    uint64_t wordIndex = index / 64;
    uint64_t word = (LoadWord(bits_ + wordIndex * 8) ^ flip) & (~0ULL << (index % 64));
    while (word == 0) {
      wordIndex++;
      if (wordIndex * 64 >= limit) return end_;
      word = LoadWord(bits_ + wordIndex * 8) ^ flip;
    }
    uint64_t found = wordIndex * 64 + static_cast<uint64_t>(std::countr_zero(word));
    return found >= limit ? end_ : base_ + found;
  }

  const uint8_t* bits_;
  uint64_t base_;
  uint64_t end_;
  const ExcludeZone* zones_;
};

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

    AnswerView view(answer.Bits, base, held, state->Excludes);
    uint64_t scanEnd = base + held;
    // Only the first answer is scanned from its lowered start; a later one that begins below the
    // request would otherwise show clusters already scanned a second time.
    uint64_t lcn = firstAnswer || base > request ? base : request;
    firstAnswer = false;
    while (lcn < scanEnd) {
      if (previousUsed) {
        lcn = view.NextFree(lcn);
        if (lcn >= scanEnd) break;
        gapBegin = lcn;
        previousUsed = false;
      } else {
        lcn = view.NextUsed(lcn);
        if (lcn >= scanEnd) break;
        if (closeGap(gapBegin, lcn)) return deliver(gapBegin, lcn);
        previousUsed = true;
      }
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
