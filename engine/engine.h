// The engine's records, process-wide words, front-end hooks and its one entry.
#pragma once

#include <atomic>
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
  ItemRecord* ParentNode;
  ItemRecord* LowerChild;
  ItemRecord* HigherChild;
  wchar_t* Path;  // owned, zero-terminated UTF-16 units
  uint64_t SizeInBytes;
  uint64_t SizeInClusters;
  Extent* Extents;  // owned, in Vcn order
  uint8_t IsDirectory;
  uint8_t Unmovable;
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

// Process-wide words shared between the engine's thread and a front end's other threads.
extern std::atomic<int32_t> DebugLevel;       // highest message level shown
extern std::atomic<int32_t> RunState;         // 0 running, 1 stop requested, 2 not running
extern std::atomic<int32_t> MapRedrawNeeded;  // the front end lost its map picture

inline constexpr int32_t RunStateRunning = 0;
inline constexpr int32_t RunStateStopRequested = 1;
inline constexpr int32_t RunStateIdle = 2;

// What a front end supplies. All hooks are called on the engine's thread. Texts are narrow
// (ANSI code page on Windows, UTF-8 elsewhere).
struct FrontEndHooks {
  void (*LogLine)(const char* text);
  void (*ShowHeadline)(const char* text);  // text may be null: wipe the map only
  void (*ReportStatus)(DefragState* state);
  void (*ReportMove)(ItemRecord* item, uint64_t clusters, uint64_t fromLcn, uint64_t toLcn, uint64_t vcn);
  void (*ReportMessage)(int32_t level, ItemRecord* item, const char* text);
  void (*ReportAnalysis)(DefragState* state, ItemRecord* item);
  void (*PaintClusters)(DefragState* state, uint64_t firstLcn, uint64_t endLcn, int32_t color);
};

// The hooks in use; a front end installs its own before calling RunEngine.
void SetFrontEndHooks(const FrontEndHooks* hooks);
const FrontEndHooks& Hooks();

// The one entry of the engine. path may be null or empty: every disk.
void RunEngine(const wchar_t* path, int32_t action, int32_t speed);
void DefragDisk(const wchar_t* diskPath, int32_t action, int32_t speed);
void DefragVolume(const wchar_t* path, int32_t action, int32_t speed);
