// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's records: the item tree's items and their extents, and the state of one volume run.
#pragma once

#include <cstdint>

#include "platform/win_api.h"

// A run of an item's virtual clusters. Lcn == VirtualLcn marks a run that occupies no clusters.
struct Extent {
  uint64_t Lcn;
  uint64_t NextVcn;
  Extent* Next;
};
inline constexpr uint64_t VirtualLcn = ~0ULL;

struct ItemRecord {
  // Kept by the item tree while the record is in it: its neighbours in key order and the key it
  // went in under (FirstLcn then; the extents change only while the record is out of the tree).
  // First, with what a walk over the tree reads, so that a walk touches one place per record.
  ItemRecord* PrevInTree;
  ItemRecord* NextInTree;
  uint64_t TreeKey;
  uint64_t SizeInClusters;
  bool IsDirectory;
  bool Unmovable;
  ItemRecord* ParentNode;
  ItemRecord* LowerChild;
  ItemRecord* HigherChild;
  uint64_t SubtreeClusters;  // of the record and everything below it, while the tree keeps the sums
  wchar_t* Path;             // owned, zero-terminated UTF-16 units
  uint64_t SizeInBytes;
  Extent* Extents;  // owned, in Vcn order
};

struct ExcludeZone {
  uint64_t Start;  // inclusive
  uint64_t End;    // exclusive
};

inline constexpr int VolumeNameCapacity = 52;

struct DefragState {
  int32_t CurrentStep;
  const wchar_t* ItemMask;  // not owned
  wchar_t* MountPoint;      // owned, no trailing backslash
  wchar_t VolumeName[VolumeNameCapacity];
  HANDLE VolumeDeviceHandle;
  ItemRecord* ItemsByLcn;  // owns the tree
  int32_t InsertsSinceRebuild;
  ExcludeZone Excludes[3];  // MFT, MFT zone, MFT mirror
  uint64_t TotalClusters;
  uint64_t BytesPerCluster;
  uint64_t FreeClusterCount;
  uint64_t GapCount;
  uint64_t LargestGap;
  uint64_t SmallGapCount;
  uint64_t SmallGapClusters;
  uint64_t FreeSpaceTop;
  uint64_t DirectoriesAnalyzed;
  uint64_t FilesAnalyzed;
  uint64_t FragmentedItems;
  uint64_t BytesAnalyzed;
  uint64_t FragmentedBytes;
  uint64_t ClustersAnalyzed;
  uint64_t FragmentedClusters;
  ItemRecord* BiggestFile;       // not owned
  ItemRecord* BiggestDirectory;  // not owned
  uint64_t StepWorkTotal;
  uint64_t StepWorkDone;
  int32_t SpeedPercent;
  int64_t VolumeStartMs;
  int64_t WorkedMs;
  int64_t ThrottleMarkMs;
};
