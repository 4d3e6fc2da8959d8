// The gap search as a plain cluster-by-cluster walk: the statement the word-wise search is held to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "engine/front_end.h"
#include "engine/messages.h"

namespace testsupport {

struct Answer {
  int Result = 0;
  uint64_t Start = 0;
  uint64_t End = 0;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "{" << a.Result << ", " << a.Start << ", " << a.End << "}";
}

// The search as a cluster-by-cluster walk over the same answers, kept as the plain statement of what
// the word-wise search must deliver.
inline Answer ReferenceSearchGap(DefragState* state, uint64_t fromLcn, uint64_t needed, int requireFit) {
  Answer none;
  if (fromLcn >= state->TotalClusters) return none;
  struct {
    LARGE_INTEGER StartingLcn;
    LARGE_INTEGER BitmapSize;
    uint8_t Bits[32768];
  } answer;
  bool previousUsed = true;
  uint64_t gapBegin = 0;
  bool haveBiggest = false;
  uint64_t biggestBegin = 0, biggestEnd = 0;
  uint64_t request = fromLcn;
  bool first = true;
  auto gapEnds = [&](uint64_t begin, uint64_t end) {
    ReportLevel(6, nullptr, "Gap found: LCN=%lld, Size=%lld", static_cast<long long>(begin),
                static_cast<long long>(end - begin));
    if (begin >= fromLcn && end - begin >= needed) return true;
    if (!haveBiggest || end - begin > biggestEnd - biggestBegin) {
      haveBiggest = true;
      biggestBegin = begin;
      biggestEnd = end;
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
      if (error != ERROR_MORE_DATA) return none;
    }
    uint64_t base = static_cast<uint64_t>(answer.StartingLcn.QuadPart);
    uint64_t volumeEnd = base + static_cast<uint64_t>(answer.BitmapSize.QuadPart);
    if (request >= volumeEnd) return none;
    uint64_t held = std::min<uint64_t>(volumeEnd - base, 262144);
    if (returned >= 16 && returned < sizeof answer) held = std::min<uint64_t>(held, (returned - 16) * 8ULL);
    uint64_t lcn = first ? base : std::max(base, request);
    first = false;
    for (; lcn < base + held; lcn++) {
      bool used = (answer.Bits[(lcn - base) / 8] >> ((lcn - base) % 8)) & 1;
      for (const ExcludeZone& zone : state->Excludes) used = used || (zone.Start <= lcn && lcn < zone.End);
      if (previousUsed && !used) gapBegin = lcn;
      if (!previousUsed && used && gapEnds(gapBegin, lcn)) return Answer{1, gapBegin, lcn};
      previousUsed = used;
    }
    if (error == ERROR_MORE_DATA && base + held < volumeEnd) {
      request = base + held;
      continue;
    }
    if (!previousUsed && gapEnds(gapBegin, base + held)) return Answer{1, gapBegin, base + held};
    break;
  }
  if (requireFit || !haveBiggest) return none;
  return Answer{1, biggestBegin, biggestEnd};
}

}  // namespace testsupport
