// SPDX-License-Identifier: GPL-2.0-or-later
// The gap search as a plain cluster-by-cluster walk: the statement the word-wise search is held to.
#pragma once

#include <cstdint>
#include <ostream>

#include "engine/front_end.h"
#include "engine/messages.h"
#include "engine/volume_bitmap.h"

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
// the word-wise search must deliver. The answers come from the engine's own bitmap walk: the rules
// for reading them are shared, the scan over their bits is deliberately naive.
inline Answer ReferenceSearchGap(DefragState* state, uint64_t fromLcn, uint64_t needed, int requireFit) {
  Answer none;
  if (fromLcn >= state->TotalClusters) return none;
  BitmapAnswer<32768> answer;
  VolumeBitmapWalk walk(state->VolumeDeviceHandle, fromLcn, &answer);
  bool previousUsed = true;
  uint64_t gapBegin = 0;
  bool haveBiggest = false;
  uint64_t biggestBegin = 0, biggestEnd = 0;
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
  BitmapChunk chunk;
  uint64_t end = 0;
  for (BitmapStep step; (step = walk.Next(&chunk)) != BitmapStep::End;) {
    if (step == BitmapStep::Failed) return none;
    for (uint64_t lcn = chunk.From; lcn < chunk.End; lcn++) {
      bool used = (chunk.Bits[(lcn - chunk.Base) / 8] >> ((lcn - chunk.Base) % 8)) & 1;
      for (const ExcludeZone& zone : state->Excludes) used = used || (zone.Start <= lcn && lcn < zone.End);
      if (previousUsed && !used) gapBegin = lcn;
      if (!previousUsed && used && gapEnds(gapBegin, lcn)) return Answer{1, gapBegin, lcn};
      previousUsed = used;
    }
    end = chunk.End;
  }
  if (!previousUsed && gapEnds(gapBegin, end)) return Answer{1, gapBegin, end};
  if (requireFit || !haveBiggest) return none;
  return Answer{1, biggestBegin, biggestEnd};
}

}  // namespace testsupport
