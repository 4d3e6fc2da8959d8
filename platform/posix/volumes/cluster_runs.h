// SPDX-License-Identifier: GPL-2.0-or-later
// An item's clusters as runs in file order, shared by the FAT and exFAT providers: the pieces a
// move takes, the runs after it, and the retrieval pointers the volume answers.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/posix/volume_provider.h"

namespace posix {

struct ClusterRun {
  uint32_t FirstCluster = 0;
  uint32_t Count = 0;
};

// The clusters of [vcn, vcn + count), as runs in file order.
std::vector<ClusterRun> SliceRuns(const std::vector<ClusterRun>& runs, uint64_t vcn, uint64_t count);

// The runs with [vcn, vcn + count) replaced by [target, target + count), neighbours merged.
std::vector<ClusterRun> SpliceRuns(const std::vector<ClusterRun>& runs, uint64_t vcn, uint64_t count, uint32_t target);

// Retrieval pointers from startVcn (VolumeProvider::Extents); LCN n is cluster n + 2. False when
// startVcn lies at or past the end.
bool RunsToExtents(const std::vector<ClusterRun>& runs, uint64_t startVcn, size_t maxRuns, std::vector<ExtentRun>* out,
                   uint64_t* firstVcn, bool* more);

}  // namespace posix
