// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volumes/cluster_runs.h"

#include <algorithm>

namespace posix {

// Here at is the vcn where a run begins, and each run gives its overlap with the range. Runs {10,
// 4} and {50, 4} with vcn 2 and count 4 give {12, 2} and {50, 2}.
std::vector<ClusterRun> SliceRuns(const std::vector<ClusterRun>& runs, uint64_t vcn, uint64_t count) {
  std::vector<ClusterRun> out;
  uint64_t at = 0;
  for (const ClusterRun& run : runs) {
    const uint64_t end = at + run.Count;
    const uint64_t first = std::max(at, vcn);
    const uint64_t last = std::min(end, vcn + count);
    if (first < last)
      out.push_back({run.FirstCluster + static_cast<uint32_t>(first - at), static_cast<uint32_t>(last - first)});
    at = end;
    if (at >= vcn + count) break;
  }
  return out;
}

std::vector<ClusterRun> SpliceRuns(const std::vector<ClusterRun>& runs, uint64_t vcn, uint64_t count, uint32_t target) {
  std::vector<ClusterRun> pieces = SliceRuns(runs, 0, vcn);
  pieces.push_back({target, static_cast<uint32_t>(count)});
  uint64_t total = 0;
  for (const ClusterRun& run : runs) total += run.Count;
  // The range must lie within the runs: otherwise the unsigned total - vcn - count wraps round.
  for (const ClusterRun& run : SliceRuns(runs, vcn + count, total - vcn - count)) pieces.push_back(run);
  std::vector<ClusterRun> out;
  for (const ClusterRun& run : pieces) {
    // Only runs that follow each other both in the file and on the volume merge.
    if (!out.empty() && out.back().FirstCluster + out.back().Count == run.FirstCluster)
      out.back().Count += run.Count;
    else
      out.push_back(run);
  }
  return out;
}

bool RunsToExtents(const std::vector<ClusterRun>& runs, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out,
                   uint64_t* firstVcn, bool* more) {
  out->clear();
  *more = false;
  uint64_t vcn = 0;
  size_t i = 0;
  while (i < runs.size() && vcn + runs[i].Count <= startVcn) vcn += runs[i++].Count;
  if (i == runs.size()) return false;
  *firstVcn = vcn;
  for (; i < runs.size() && out->size() < maxRuns; ++i) {
    // NextVcn is where a run ends, so vcn is advanced first. Start 5 in runs {10, 4} and {50, 4}
    // gives *firstVcn 4 and the extent {8, 48}.
    vcn += runs[i].Count;
    out->push_back({vcn, static_cast<int64_t>(runs[i].FirstCluster) - 2});
  }
  *more = i < runs.size();
  return true;
}

}  // namespace posix
