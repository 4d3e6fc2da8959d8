// SPDX-License-Identifier: GPL-2.0-or-later
// Phase reports: the free-space and item statistics recomputed from scratch, the step lines and
// the rows of the end report.
#include "engine/report.h"

#include "engine/analysis.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/text.h"
#include "engine/volume_bitmap.h"

namespace {

// Recomputes the free-space and item figures of a volume and turns them into report text. The
// free-space pass walks the volume bitmap, reduces it to changes between used and free, and counts
// a gap when a free stretch ends; the item pass walks the item tree. Both leave their totals in
// the shared DefragState, and the end report formats what it finds there, so they have to run
// first. A phase report runs both before it tells the front end about the new step.
constexpr uint64_t SmallGapLimit = 16;
constexpr size_t BitmapBytesPerRequest = 32768;  // 262,144 clusters an answer

// Expects visits in ascending cluster order. One counter serves a whole bitmap walk, so a gap that
// crosses from one answer into the next is still counted once.
struct GapCounter {
  DefragState* State;
  // Starting as used lets a free cluster 0 open a gap like any other change of state.
  bool PreviousUsed = true;
  uint64_t GapStart = 0;

  // end is exclusive: a gap opened at 100 and closed at 115 has 15 clusters and is small, while
  // one closed at 116 has 16 and is not.
  void Close(uint64_t end) {
    const uint64_t length = end - GapStart;
    State->GapCount += 1;
    State->FreeClusterCount += length;
    if (length > State->LargestGap) State->LargestGap = length;
    if (length < SmallGapLimit) {
      State->SmallGapCount += 1;
      State->SmallGapClusters += length;
    }
  }

  // Free at 10, free at 11, used at 14 gives one gap of 4 clusters from 10. A repeated state
  // changes nothing, which is why the caller may leave out clusters inside a uniform stretch.
  void Visit(uint64_t lcn, bool used) {
    if (PreviousUsed && !used) GapStart = lcn;
    if (!PreviousUsed && used) Close(lcn);
    PreviousUsed = used;
  }
};

// Zones are half-open: the cluster at End is already outside.
bool InExcludes(const DefragState* state, uint64_t lcn) {
  for (const ExcludeZone& zone : state->Excludes) {
    if (lcn >= zone.Start && lcn < zone.End) return true;
  }
  return false;
}

// The first cluster at or after lcn that is an Excludes bound, or limit.
uint64_t NextBound(const DefragState* state, uint64_t lcn, uint64_t limit) {
  // limit shrinks as bounds are found, so the nearest one wins in whatever order the zones are
  // listed. Only bounds above lcn count, so with limit above lcn the result is too, and the walk
  // advances. For a zone [50, 80) and limit 200, lcn 20 gives 50 and lcn 50 gives 80.
  for (const ExcludeZone& zone : state->Excludes) {
    if (zone.Start > lcn && zone.Start < limit) limit = zone.Start;
    if (zone.End > lcn && zone.End < limit) limit = zone.End;
  }
  return limit;
}

// Visits clusters [from, last) of an answer whose first bit is base, as one visit per cluster
// would, but a stretch of one state (a zone, or whole bytes of equal bits) with a single visit: only
// where the state changes does a visit count.
void WalkAnswer(const DefragState* state, const uint8_t* bits, uint64_t base, uint64_t from, uint64_t last,
                GapCounter* gaps) {
  uint64_t lcn = from;
  while (lcn < last) {
    if (InExcludes(state, lcn)) {
      // Excluded clusters pass as used whatever their bits say: they end a gap and add nothing to
      // the free count.
      gaps->Visit(lcn, true);
      lcn = NextBound(state, lcn, last);
      continue;
    }
    // No zone begins or ends before bound, so the inner loop can do without the zone test.
    const uint64_t bound = NextBound(state, lcn, last);
    while (lcn < bound) {
      const uint64_t bit = lcn - base;
      const uint8_t byte = bits[bit / 8];
      // With base 0, lcn 8 and bound 20, a byte of 0xFF is taken in one visit and lcn becomes 16;
      // the next byte would reach 24, past bound, so 16 to 19 are visited singly.
      if (bit % 8 == 0 && lcn + 8 <= bound && (byte == 0 || byte == 0xFF)) {
        gaps->Visit(lcn, byte != 0);
        lcn += 8;
        continue;
      }
      // The lowest bit of a byte stands for its lowest cluster, and a set bit means in use.
      gaps->Visit(lcn, ((byte >> (bit % 8)) & 1) != 0);
      lcn++;
    }
  }
}

// Percentage as the report prints it: value * 100 in 64-bit, then divided as doubles.
double Percent(uint64_t value, uint64_t base) { return static_cast<double>(value * 100) / static_cast<double>(base); }

}  // namespace

void ComputeFreeSpaceStatistics(DefragState* state) {
  // The counter only adds to these fields or raises them, so they have to start from zero on each
  // call.
  state->FreeClusterCount = 0;
  state->GapCount = 0;
  state->LargestGap = 0;
  state->SmallGapCount = 0;
  state->SmallGapClusters = 0;

  // One buffer per call, on the stack: the bitmap is read again for every phase report. A read
  // that fails ends the walk; what was read still counts.
  BitmapAnswer<BitmapBytesPerRequest> answer;
  VolumeBitmapWalk walk(state->VolumeDeviceHandle, 0, &answer);
  GapCounter gaps{state};
  BitmapChunk chunk;
  uint64_t next = 0;
  while (walk.Next(&chunk) == BitmapStep::Chunk) {
    WalkAnswer(state, chunk.Bits, chunk.Base, chunk.From, chunk.End, &gaps);
    next = chunk.End;
  }
  // A gap that reaches the end of what was read meets no used cluster to close it. If nothing was
  // read, PreviousUsed is still true and no gap is counted.
  if (!gaps.PreviousUsed) gaps.Close(next);
}

void ComputeItemStatistics(DefragState* state) {
  state->DirectoriesAnalyzed = 0;
  state->FilesAnalyzed = 0;
  state->FragmentedItems = 0;
  state->BytesAnalyzed = 0;
  state->FragmentedBytes = 0;
  state->ClustersAnalyzed = 0;
  state->FragmentedClusters = 0;
  // These point at records in the tree rather than at copies, so they are good only while those
  // records exist.
  state->BiggestFile = nullptr;
  state->BiggestDirectory = nullptr;

  // Root entries whose names begin with '$' are the file system's own, whatever names the volume:
  // a drive letter, a mount folder or a volume GUID path.
  const std::wstring metafiles = std::wstring(state->MountPoint ? state->MountPoint : L"?:") + L"\\$*";
  for (ItemRecord* item = MinItem(state->ItemsByLcn); item; item = NextItem(item)) {
    // The file system's own entries stay out of every total and cannot become the biggest item. An
    // item without a path cannot be matched and is counted.
    if (item->Path && WildcardMatch(item->Path, metafiles.c_str())) continue;
    state->BytesAnalyzed += item->SizeInBytes;
    state->ClustersAnalyzed += item->SizeInClusters;
    if (item->IsDirectory) {
      state->DirectoriesAnalyzed += 1;
    } else {
      state->FilesAnalyzed += 1;
    }
    if (IsFragmented(item)) {
      state->FragmentedItems += 1;
      state->FragmentedBytes += item->SizeInBytes;
      state->FragmentedClusters += item->SizeInClusters;
    }
    ItemRecord** biggest = item->IsDirectory ? &state->BiggestDirectory : &state->BiggestFile;
    // The comparison is strict, so among items of equal size the first one met in the walk stays.
    if (!*biggest || (*biggest)->SizeInClusters < item->SizeInClusters) *biggest = item;
  }
}

// The hook comes last so that it sees fresh statistics, the new step number and work counters
// cleared of the previous step's progress.
void ReportPhase(DefragState* state, int32_t phase) {
  ComputeFreeSpaceStatistics(state);
  ComputeItemStatistics(state);
  state->CurrentStep = phase;
  state->StepWorkTotal = 0;
  state->StepWorkDone = 0;
  Hooks().ReportStatus(state);
}

// Returns string literals that the caller must not free, or nullptr for a step without a line.
// Step 7 is the finished state, so PackStep needs a value of its own although its text says 7.
const char* StepLine(int32_t step) {
  switch (step) {
    case 1:
      return "Step 1: Analyze";
    case 2:
      return "Step 2: Free space";
    case 3:
      return "Step 3: MFT zone";
    case 4:
      return "Step 4: Directories";
    case 5:
      return "Step 5: Defragment";
    case 6:
      return "Step 6: Optimize";
    case 7:
      return "Finished.";
    case PackStep:
      return "Step 7: Pack";
    default:
      return nullptr;
  }
}

// The number of rows varies: a biggest item without a path and an average without gaps have no
// row. Where a percentage would divide by zero, the row is printed without it.
std::vector<std::string> EndReportLines(const DefragState* state) {
  std::vector<std::string> rows;
  const uint64_t total = state->TotalClusters;
  const uint64_t free = state->FreeClusterCount;
  const uint64_t gaps = state->GapCount;
  const uint64_t smallGaps = state->SmallGapCount;
  const uint64_t smallClusters = state->SmallGapClusters;

  rows.push_back(FormatMessage512("- Total disk space: %lld bytes, %lld clusters",
                                  Signed(total * state->BytesPerCluster), Signed(total)));
  rows.push_back(FormatMessage512("- Bytes per cluster: %lld bytes", Signed(state->BytesPerCluster)));
  rows.push_back(FormatMessage512("- Number of files analyzed: %lld", Signed(state->FilesAnalyzed)));
  rows.push_back(FormatMessage512("- Number of directories analyzed: %lld", Signed(state->DirectoriesAnalyzed)));
  rows.push_back(FormatMessage512("- Number of clusters in analyzed items: %lld", Signed(state->ClustersAnalyzed)));
  rows.push_back(FormatMessage512("- Number of fragmented items: %lld", Signed(state->FragmentedItems)));
  if (state->ClustersAnalyzed != 0) {
    rows.push_back(FormatMessage512("- Number of clusters in fragmented items: %lld (%.2f%%)",
                                    Signed(state->FragmentedClusters),
                                    Percent(state->FragmentedClusters, state->ClustersAnalyzed)));
  } else {
    rows.push_back(
        FormatMessage512("- Number of clusters in fragmented items: %lld", Signed(state->FragmentedClusters)));
  }
  if (state->BiggestFile && state->BiggestFile->Path) {
    rows.push_back(FormatMessage512("- Biggest file: %s", NarrowText(state->BiggestFile->Path).c_str()));
  }
  if (state->BiggestDirectory && state->BiggestDirectory->Path) {
    rows.push_back(FormatMessage512("- Biggest directory: %s", NarrowText(state->BiggestDirectory->Path).c_str()));
  }
  if (total != 0) {
    rows.push_back(
        FormatMessage512("- Free disk space: %lld clusters (%.2f%% of disk)", Signed(free), Percent(free, total)));
  } else {
    rows.push_back(FormatMessage512("- Free disk space: %lld clusters", Signed(free)));
  }
  rows.push_back(FormatMessage512("- Number of gaps: %lld", Signed(gaps)));
  if (gaps != 0) {
    rows.push_back(
        FormatMessage512("- Number of small gaps: %lld (%.2f%% of gaps)", Signed(smallGaps), Percent(smallGaps, gaps)));
  } else {
    rows.push_back(FormatMessage512("- Number of small gaps: %lld", Signed(smallGaps)));
  }
  if (free != 0) {
    rows.push_back(FormatMessage512("- Number of clusters in small gaps: %lld (%.2f%% of free disk space)",
                                    Signed(smallClusters), Percent(smallClusters, free)));
  } else {
    rows.push_back(FormatMessage512("- Number of clusters in small gaps: %lld", Signed(smallClusters)));
  }
  if (gaps != 0) {
    // Close counts each small gap in GapCount as well, so this difference cannot wrap below zero:
    // 10 gaps with 4 small ones leave 6, printed as 60.00%.
    rows.push_back(FormatMessage512("- Number of big gaps: %lld (%.2f%% of all gaps)", Signed(gaps - smallGaps),
                                    Percent(gaps - smallGaps, gaps)));
  } else {
    rows.push_back(FormatMessage512("- Number of big gaps: %lld", Signed(gaps - smallGaps)));
  }
  if (free != 0) {
    // Small gaps' clusters are part of the free count too, so the remainder is what the big gaps
    // hold.
    rows.push_back(FormatMessage512("- Number of clusters in big gaps: %lld clusters (%.2f%% of free clusters)",
                                    Signed(free - smallClusters), Percent(free - smallClusters, free)));
  } else {
    rows.push_back(FormatMessage512("- Number of clusters in big gaps: %lld clusters", Signed(free - smallClusters)));
  }
  if (gaps != 0) {
    // 300 free clusters in 8 gaps print as 37.50.
    rows.push_back(
        FormatMessage512("- Average gap size: %.2f clusters", static_cast<double>(free) / static_cast<double>(gaps)));
  }
  if (free != 0) {
    rows.push_back(FormatMessage512("- Biggest gap: %lld clusters (%.2f%% of free clusters)", Signed(state->LargestGap),
                                    Percent(state->LargestGap, free)));
  } else {
    rows.push_back(FormatMessage512("- Biggest gap: %lld clusters", Signed(state->LargestGap)));
  }
  return rows;
}
