// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volumes/ntfs/ntfs_map_check.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

namespace posix::ntfs {

// Gathers the extents of each record once, sorts them by first cluster and sweeps them in that
// order, so an overlap shows against what came before. The bitmap is indexed only after all
// extents are known to be in range.
bool RunsAgreeWithBitmap(NtfsLibrary& library, const std::unordered_map<uint64_t, NtfsItem>& items) {
  const uint64_t total = library.Layout().TotalClusters;
  const std::vector<uint8_t>& bitmap = library.Bitmap();
  std::unordered_set<uint64_t> records;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // first cluster, clusters
  for (const auto& entry : items) {
    const NtfsItem& item = entry.second;
    const uint64_t record = item.Record;
    if (!records.insert(record).second) continue;  // a hard-linked file's other name
    std::vector<NtfsRun> runs;
    if (!library.ReadRuns(record, item.Folder, &runs)) continue;
    uint64_t vcn = 0;
    for (const NtfsRun& run : runs) {
      const uint64_t length = run.NextVcn - vcn;
      vcn = run.NextVcn;
      if (run.Lcn < 0) continue;
      const uint64_t first = uint64_t(run.Lcn);
      // Subtracting avoids a sum that could wrap: with 1000 clusters, 11 from 990 fail.
      if (first >= total || length > total - first) return false;
      extents.emplace_back(first, length);
    }
  }
  std::sort(extents.begin(), extents.end());
  uint64_t end = 0;  // past the last cluster claimed so far
  for (const auto& [first, length] : extents) {
    // After 10 to 14, end is 15, so an extent starting at 14 is caught.
    if (first < end) return false;
    for (uint64_t lcn = first; lcn < first + length; ++lcn)
      if (!((bitmap[lcn / 8] >> (lcn % 8)) & 1)) return false;
    end = first + length;
  }
  return true;
}

}  // namespace posix::ntfs
