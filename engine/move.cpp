// SPDX-License-Identifier: GPL-2.0-or-later
// Moving a range of an item's real clusters with the file system's move request, and keeping the
// tree, the map and the progress figures in step with where the item lies afterwards.
#include "engine/move.h"

#include "engine/disk_map.h"
#include "engine/extent_runs.h"
#include "engine/extents.h"
#include "engine/gap_search.h"
#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"
#include "engine/throttle.h"

namespace {

// Sends one move request; 0 or the error of the file system.
uint32_t SendMove(DefragState* state, HANDLE fileHandle, uint64_t vcn, uint64_t lcn, uint32_t count) {
  MOVE_FILE_DATA request{};
  request.FileHandle = fileHandle;
  request.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
  request.StartingLcn.QuadPart = static_cast<LONGLONG>(lcn);
  request.ClusterCount = count;
  DWORD returned = 0;
  if (DeviceIoControl(state->VolumeDeviceHandle, FSCTL_MOVE_FILE, &request, sizeof request, nullptr, 0, &returned,
                      nullptr)) {
    return 0;
  }
  return GetLastError();
}

// One request with everything around it: the report, the busy colours, the progress.
uint32_t MoveOnePiece(DefragState* state, HANDLE fileHandle, ItemRecord* item, uint64_t vcn, uint64_t fromLcn,
                      uint64_t toLcn, uint32_t count) {
  Hooks().ReportMove(item, count, fromLcn, toLcn, vcn);
  PaintItem(state, item, vcn, count, false);
  Hooks().PaintClusters(state, toLcn, toLcn + count, MapMoving);
  uint32_t error = SendMove(state, fileHandle, vcn, toLcn, count);
  // A failed request counts too: part of it may have been carried out, and done must keep pace
  // with the total that counted it.
  state->StepWorkDone += count;
  Hooks().PaintClusters(state, toLcn, toLcn + count, MapFree);
  return error;
}

}  // namespace

uint32_t MoveRangeAtOnce(DefragState* state, HANDLE fileHandle, ItemRecord* item, uint64_t targetLcn, uint64_t offset,
                         uint64_t count) {
  // The run that reaches offset; when none does, the place past the last run.
  RealRuns::Iterator run = RealRuns(item).begin();
  while (run != std::default_sentinel && run->Offset + run->Length - 1 < offset) ++run;
  const uint64_t startingVcn = run->Vcn + (offset - run->Offset);
  const uint64_t fromLcn = run != std::default_sentinel ? run->Lcn + (offset - run->Offset) : 0;
  return MoveOnePiece(state, fileHandle, item, startingVcn, fromLcn, targetLcn, static_cast<uint32_t>(count));
}

uint32_t MoveRangePerExtent(DefragState* state, HANDLE fileHandle, ItemRecord* item, uint64_t targetLcn,
                            uint64_t offset, uint64_t count) {
  uint32_t error = 0;
  for (const RealRun& run : RealRuns(item)) {
    const uint64_t real = run.Offset;
    const uint64_t vcn = run.Vcn;
    const uint64_t length = run.Length;
    if (real >= offset + count) break;
    if (real + length - 1 >= offset) {
      uint64_t startingVcn, startingLcn, pieceCount, fromLcn;
      if (real < offset) {
        startingVcn = vcn + (offset - real);
        startingLcn = targetLcn;
        pieceCount = length - (offset - real);
        if (count < pieceCount) pieceCount = count;
        fromLcn = run.Lcn + (offset - real);
      } else {
        startingVcn = vcn;
        startingLcn = targetLcn + (real - offset);
        pieceCount = offset + count - real;
        if (length < pieceCount) pieceCount = length;
        fromLcn = run.Lcn;
      }
      error =
          MoveOnePiece(state, fileHandle, item, startingVcn, fromLcn, startingLcn, static_cast<uint32_t>(pieceCount));
      if (error != 0) return error;
    }
  }
  return error;
}

int MoveStep(DefragState* state, ItemRecord* item, HANDLE fileHandle, uint64_t targetLcn, uint64_t offset,
             uint64_t count, bool perExtent) {
  Throttle(state);
  uint32_t error = perExtent ? MoveRangePerExtent(state, fileHandle, item, targetLcn, offset, count)
                             : MoveRangeAtOnce(state, fileHandle, item, targetLcn, offset, count);
  std::string errorText;
  if (error != 0) errorText = SystemErrorText(error);

  // Part of the range may have moved before a failure, so the item is brought up to date either way.
  PaintItem(state, item, 0, 0, true);
  UnlinkItem(state, item);
  bool ok = GetExtents(item, fileHandle);
  InsertItem(state, item);
  if (MapRedrawNeeded.load() != 0) {
    RedrawMap(state);
  } else {
    PaintItem(state, item, 0, 0, false);
  }

  if (error != 0) {
    ReportLevel(3, item, "%s", errorText.c_str());
    return 0;
  }
  return ok ? 1 : 0;
}

int RelocateItem(DefragState* state, ItemRecord* item, HANDLE fileHandle, uint64_t targetLcn, uint64_t offset,
                 uint64_t count) {
  uint64_t firstLcn = FirstLcn(item);
  if (!MoveStep(state, item, fileHandle, targetLcn, offset, count, false)) return 0;
  // Success means one piece; where it landed is the file system's choice.
  if (!RangeIsSplit(item, offset, count)) return 1;

  ReportLevel(3, item, "Windows could not move the file, trying alternative method.");
  uint64_t gapBegin = 0;
  if (!SearchGap(state, firstLcn + item->SizeInClusters, item->SizeInClusters, 1, &gapBegin, nullptr)) return 0;
  // Two more moves than planned: the total grows with each so that done stays comparable.
  state->StepWorkTotal += count;
  if (!MoveStep(state, item, fileHandle, gapBegin, offset, count, true)) return 0;
  if (RangeIsSplit(item, offset, count)) {
    ReportLevel(3, item, "Alternative method failed, leaving file where it is.");
    return 0;
  }
  state->StepWorkTotal += count;
  if (!MoveStep(state, item, fileHandle, targetLcn, offset, count, true)) return 0;
  // The last request can land in pieces as well: that is no defragmented item either.
  if (RangeIsSplit(item, offset, count)) {
    ReportLevel(3, item, "Alternative method failed, leaving file where it is.");
    return 0;
  }
  return 1;
}

int MoveWholeItem(DefragState* state, ItemRecord* item, uint64_t targetLcn) {
  HANDLE handle = OpenItem(item);
  int result = 0;
  if (handle) {
    result = RelocateItem(state, item, handle, targetLcn, 0, item->SizeInClusters);
    FlushFileBuffers(handle);
    CloseHandle(handle);
  }
  if (result != 1) {
    item->Unmovable = 1;
    PaintItem(state, item, 0, 0, false);
  }
  return result;
}
