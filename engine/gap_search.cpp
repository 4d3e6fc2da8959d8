// SPDX-License-Identifier: GPL-2.0-or-later
// Finding a run of free clusters in the volume bitmap, a 64-bit word at a time.
#include "engine/gap_search.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "engine/hooks.h"
#include "engine/messages.h"
#include "engine/volume_bitmap.h"

namespace {

constexpr size_t BitmapBytes = 32768;  // 262,144 clusters an answer

inline uint64_t LoadWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The first index in [index, limit) whose bit, xored with flip, is set; limit when there is none.
// flip 0 finds a used cluster, all ones a free one. Uniform words are skipped eight, then four, at a time.
inline uint64_t FindBit(const uint8_t* bits, uint64_t index, uint64_t limit, uint64_t flip) {
  const uint64_t words = (limit + 63) / 64;
  uint64_t at = index / 64;
  uint64_t word = (LoadWord(bits + at * 8) ^ flip) & (~0ULL << (index % 64));
  if (word == 0) {
    at++;
    // Long uniform stretches eight words at a time, then the four-word step finds the word.
    while (at + 8 <= words) {
      uint64_t any = 0;
      for (int i = 0; i < 8; i++) any |= LoadWord(bits + at * 8 + i * 8) ^ flip;
      if (any != 0) break;
      at += 8;
    }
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

// Whether a word of used bits has a whole aligned lane of Lane clusters free.
template <int Lane>
inline bool HasFreeLane(uint64_t word) {
  constexpr uint64_t low = ~0ULL / ((1ULL << Lane) - 1);  // the lowest bit of every lane
  constexpr uint64_t high = low << (Lane - 1);
  return ((word - low) & ~word & high) != 0;
}

// The same for eight words (64 bytes) at once.
template <int Lane>
inline bool BlockHasFreeLane(const uint8_t* bytes) {
#if defined(__GNUC__)
  // Lane-wise compares on 16-byte vectors; the compiler picks the instructions the target has.
  typedef uint8_t Vector8 __attribute__((vector_size(16)));
  typedef uint16_t Vector16 __attribute__((vector_size(16)));
  typedef uint32_t Vector32 __attribute__((vector_size(16)));
  using Vector = std::conditional_t<Lane == 8, Vector8, std::conditional_t<Lane == 16, Vector16, Vector32>>;
  Vector a, b, c, d;
  std::memcpy(&a, bytes, 16);
  std::memcpy(&b, bytes + 16, 16);
  std::memcpy(&c, bytes + 32, 16);
  std::memcpy(&d, bytes + 48, 16);
  const auto zero = (a == 0) | (b == 0) | (c == 0) | (d == 0);
  static_assert(sizeof zero == 16);
  uint64_t halves[2];
  std::memcpy(halves, &zero, sizeof halves);
  return (halves[0] | halves[1]) != 0;
#else
  bool any = false;
  for (int i = 0; i < 8; i++) any |= HasFreeLane<Lane>(LoadWord(bytes + i * 8));
  return any;
#endif
}

// Whether a run of at least `worth` free clusters lies inside the word. Such a run covers a whole
// lane (worth is at least 2 * Lane - 1), so most words are settled by the lane test.
template <int Lane>
inline bool HasRunInside(uint64_t word, uint64_t worth) {
  if (worth >= 64 || !HasFreeLane<Lane>(word)) return false;
  // Shift the free bits onto themselves until each bit stands for `worth` of them.
  uint64_t free = ~word;
  for (uint64_t covered = 1; covered < worth;) {
    const uint64_t shift = covered < worth - covered ? covered : worth - covered;
    free &= free >> shift;
    covered += shift;
  }
  return free != 0;
}

// Whether a free run of at least `worth` clusters ends in this word (or it is all free, which may
// extend one), given the free run of `run` clusters reaching into it from below.
template <int Lane>
inline bool WordMayEndGap(uint64_t word, uint64_t run, uint64_t worth) {
  return word == 0 || run + static_cast<uint64_t>(std::countr_zero(word)) >= worth || HasRunInside<Lane>(word, worth);
}

// The same for eight words at once. A run that matters covers a whole lane in the word where it
// ends or in the one before (a longer run holds an all-free word, which has lanes too), so only
// those words are looked at; the first word also when the run reaching into it is a lane long.
template <int Lane>
inline bool BlockMayEndGap(const uint8_t* bytes, uint64_t run, uint64_t worth) {
  uint64_t words[8];
  unsigned lanes = 0;
  for (int i = 0; i < 8; i++) {
    words[i] = LoadWord(bytes + i * 8);
    lanes |= static_cast<unsigned>(HasFreeLane<Lane>(words[i])) << i;
  }
  unsigned candidates = (lanes | (lanes << 1) | (run >= Lane ? 1u : 0u)) & 0xFF;
  while (candidates != 0) {
    const int i = std::countr_zero(candidates);
    candidates &= candidates - 1;
    const uint64_t reaching = i == 0 ? run : static_cast<uint64_t>(std::countl_zero(words[i - 1]));
    if (WordMayEndGap<Lane>(words[i], reaching, worth)) return true;
  }
  return false;
}

// The first word in [from, to) where a free run of at least `worth` clusters may end; to when there
// is none. `run` is the free run reaching into `from` and comes back as the one reaching into the
// answer. Blocks of eight words without a whole free lane are passed over at once while the run
// reaching into them is shorter than a lane: no run of 2 * Lane - 1 fits in them.
template <int Lane>
uint64_t SkipWords(const uint8_t* bits, uint64_t from, uint64_t to, uint64_t worth, uint64_t* run) {
  uint64_t at = from;
  uint64_t reaching = *run;
  auto stops = [&](uint64_t index) {
    const uint64_t word = LoadWord(bits + index * 8);
    if (WordMayEndGap<Lane>(word, reaching, worth)) return true;
    reaching = static_cast<uint64_t>(std::countl_zero(word));
    return false;
  };
  for (; at < to && at % 8 != 0; at++) {
    if (stops(at)) break;
  }
  if (at % 8 == 0) {
    while (at + 8 <= to) {
      if (reaching < Lane) {
        const uint64_t skipFrom = at;
        while (at + 8 <= to && !BlockHasFreeLane<Lane>(bits + at * 8)) at += 8;
        // A passed block's last word holds a used cluster above fewer than Lane free ones.
        if (at > skipFrom) reaching = static_cast<uint64_t>(std::countl_zero(LoadWord(bits + at * 8 - 8)));
        if (at + 8 > to) break;
      }
      if (!BlockMayEndGap<Lane>(bits + at * 8, reaching, worth)) {
        reaching = static_cast<uint64_t>(std::countl_zero(LoadWord(bits + at * 8 + 56)));
        at += 8;
        continue;
      }
      uint64_t i = 0;
      while (i < 8 && !stops(at + i)) i++;
      at += i;
      if (i < 8) break;
    }
    for (; at < to; at++) {
      if (stops(at)) break;
    }
  }
  *run = reaching;
  return at;
}

// The widest lane that every free run of at least `worth` clusters is sure to cover whole, wherever
// it lies (a run of 2 * lane - 1 does); 0 when runs that short matter.
inline int LaneFor(uint64_t worth) {
  if (worth >= 63) return 32;
  if (worth >= 31) return 16;
  if (worth >= 15) return 8;
  return 0;
}

struct Gap {
  uint64_t Begin;
  uint64_t End;
};

// The search's state across the stretches and answers of one call.
class GapScanner {
 public:
  GapScanner(uint64_t fromLcn, uint64_t neededClusters, bool logGaps)
      : fromLcn_(fromLcn), needed_(neededClusters), logGaps_(logGaps) {}

  bool PreviousUsed = true;
  uint64_t GapBegin = 0;
  bool HaveBiggest = false;
  Gap Biggest{0, 0};
  Gap Found{0, 0};

  // A gap closed by a used cluster or by the end of the volume: true when it qualifies, else it is
  // remembered when it is the biggest so far (the lowest wins a tie).
  bool CloseGap(uint64_t begin, uint64_t end) {
    const uint64_t size = end - begin;
    if (logGaps_) {
      ReportLevel(6, nullptr, "Gap found: LCN=%lld, Size=%lld", static_cast<long long>(begin),
                  static_cast<long long>(size));
    }
    if (begin >= fromLcn_ && size >= needed_) {
      Found = Gap{begin, end};
      return true;
    }
    if (!HaveBiggest || size > Biggest.End - Biggest.Begin) {
      HaveBiggest = true;
      Biggest = Gap{begin, end};
      // From now on a smaller gap can neither qualify nor be the biggest, so need not be seen.
      if (!logGaps_) worth_ = size + 1 < needed_ ? size + 1 : needed_;
    }
    return false;
  }

  // Scans clusters base + [index, limit) of the answer; true when a qualifying gap was found.
  bool ScanStretch(const uint8_t* bits, uint64_t base, uint64_t index, uint64_t limit) {
    while (index < limit) {
      // Cluster by cluster (in words) to the end of the word, or a longer piece while every gap matters.
      const uint64_t piece = logGaps_ ? limit : LaneFor(worth_) != 0 ? 64 : 4096;
      uint64_t pieceEnd = (index / piece + 1) * piece;
      if (pieceEnd > limit) pieceEnd = limit;
      if (ScanExactly(bits, base, index, pieceEnd)) return true;
      index = pieceEnd;
      const int lane = logGaps_ ? 0 : LaneFor(worth_);
      if (lane == 0 || index >= limit) continue;
      // Words where no gap that matters can end are passed over; their last free clusters open a gap.
      uint64_t run = PreviousUsed ? 0 : base + index - GapBegin;
      if (run >= 64) continue;
      const uint64_t from = index / 64;
      uint64_t word = from;
      switch (lane) {
        case 8:
          word = SkipWords<8>(bits, from, limit / 64, worth_, &run);
          break;
        case 16:
          word = SkipWords<16>(bits, from, limit / 64, worth_, &run);
          break;
        default:
          word = SkipWords<32>(bits, from, limit / 64, worth_, &run);
          break;
      }
      if (word == from) continue;
      PreviousUsed = run == 0;
      if (!PreviousUsed) GapBegin = base + word * 64 - run;
      index = word * 64;
    }
    return false;
  }

 private:
  // Every gap that ends in base + [index, limit), in order.
  bool ScanExactly(const uint8_t* bits, uint64_t base, uint64_t index, uint64_t limit) {
    while (index < limit) {
      if (PreviousUsed) {
        index = FindBit(bits, index, limit, ~0ULL);
        if (index >= limit) break;
        GapBegin = base + index;
        PreviousUsed = false;
      }
      index = FindBit(bits, index, limit, 0);
      if (index >= limit) break;
      if (CloseGap(GapBegin, base + index)) return true;
      PreviousUsed = true;
    }
    return false;
  }

  uint64_t fromLcn_;
  uint64_t needed_;
  bool logGaps_;
  uint64_t worth_ = 0;  // the smallest gap that can still change the result
};

}  // namespace

GapSearch FindGap(DefragState* state, uint64_t fromLcn, uint64_t neededClusters, int requireFit, uint64_t* gapStart,
                  uint64_t* gapEnd) {
  if (fromLcn >= state->TotalClusters) return GapSearch::NoGap;

  BitmapAnswer<BitmapBytes> answer;
  VolumeBitmapWalk walk(state->VolumeDeviceHandle, fromLcn, &answer);
  GapScanner scan(fromLcn, neededClusters, DebugLevel.load() >= 6);

  auto deliver = [&](const Gap& gap) {
    *gapStart = gap.Begin;
    if (gapEnd) *gapEnd = gap.End;
    return GapSearch::Found;
  };

  BitmapChunk chunk;
  uint64_t scanEnd = 0;
  for (;;) {
    const BitmapStep step = walk.Next(&chunk);
    if (step == BitmapStep::End) break;
    if (step == BitmapStep::Failed) {
      ReportLevel(1, nullptr, "ERROR: could not get volume bitmap: %s", SystemErrorText(walk.Error()).c_str());
      return GapSearch::ReadFailed;
    }
    const uint64_t base = chunk.Base;
    uint64_t lcn = chunk.From;
    scanEnd = chunk.End;

    // The answer in stretches between the excluded zones; a zone's clusters count as used.
    ExcludeZone zones[3];
    const int zoneCount = ZonesWithin(state->Excludes, lcn, scanEnd, zones);
    for (int zone = 0; zone <= zoneCount; zone++) {
      const uint64_t stretchEnd = zone < zoneCount ? zones[zone].Start : scanEnd;
      if (scan.ScanStretch(chunk.Bits, base, lcn - base, stretchEnd - base)) return deliver(scan.Found);
      if (zone == zoneCount) break;
      if (!scan.PreviousUsed) {
        if (scan.CloseGap(scan.GapBegin, zones[zone].Start)) return deliver(scan.Found);
        scan.PreviousUsed = true;
      }
      lcn = zones[zone].End;
    }
  }
  if (!scan.PreviousUsed && scan.CloseGap(scan.GapBegin, scanEnd)) return deliver(scan.Found);

  if (requireFit || !scan.HaveBiggest) return GapSearch::NoGap;
  return deliver(scan.Biggest);
}

int SearchGap(DefragState* state, uint64_t fromLcn, uint64_t neededClusters, int requireFit, uint64_t* gapStart,
              uint64_t* gapEnd) {
  return FindGap(state, fromLcn, neededClusters, requireFit, gapStart, gapEnd) == GapSearch::Found ? 1 : 0;
}
