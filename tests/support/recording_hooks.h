// SPDX-License-Identifier: GPL-2.0-or-later
// A front end for tests that records every hook call the engine makes, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/front_end.h"

namespace testsupport {

enum class HookKind { LogLine, Headline, Status, Move, Message, Analysis, Paint };

struct RecordedMessage {
  int32_t Level = 0;
  bool HasItem = false;
  std::wstring ItemPath;
  std::string Text;
};

struct RecordedPaint {
  uint64_t First = 0;
  uint64_t End = 0;
  int32_t Color = 0;
};

struct RecordedMove {
  std::wstring ItemPath;
  uint64_t Clusters = 0;
  uint64_t FromLcn = 0;
  uint64_t ToLcn = 0;
  uint64_t Vcn = 0;
};

// The figures of a DefragState at one ReportStatus call; pointers are replaced by copies.
struct RecordedStatus {
  DefragState Figures{};  // ItemMask, MountPoint, ItemsByLcn, Biggest* cleared
  std::wstring MountPoint;
  std::wstring BiggestFile;            // empty when there was none
  std::wstring BiggestDirectory;       // empty when there was none
  std::vector<std::string> EndReport;  // the end report rows, at step 7 only
};

struct RecordedAnalysis {
  bool HasItem = false;
  std::wstring ItemPath;
  uint64_t FilesAnalyzed = 0;
  uint64_t DirectoriesAnalyzed = 0;
  uint64_t ClustersAnalyzed = 0;
};

// One hook call in order: its kind and the index into the list of that kind.
struct RecordedCall {
  HookKind Kind;
  size_t Index;
};

// Installs itself on construction and restores the silent hooks on destruction. One at a time.
class RecordingHooks {
 public:
  RecordingHooks();
  ~RecordingHooks();
  RecordingHooks(const RecordingHooks&) = delete;
  RecordingHooks& operator=(const RecordingHooks&) = delete;

  void Clear();

  std::vector<std::string> LogLines;
  std::vector<std::string> Headlines;  // a null headline is recorded as "<none>"
  std::vector<RecordedStatus> Statuses;
  std::vector<RecordedMove> Moves;
  std::vector<RecordedMessage> Messages;
  std::vector<RecordedAnalysis> Analyses;
  std::vector<RecordedPaint> Paints;
  std::vector<RecordedCall> Calls;

  // Steps of the statuses, in order.
  std::vector<int32_t> Steps() const;
  // Texts of the messages of at most maxLevel, without the trailing line break the hook adds.
  std::vector<std::string> MessageTexts(int32_t maxLevel) const;
  // Headlines and messages of at most maxLevel in the order they came, headlines marked "H: ",
  // messages "M<level>: ".
  std::vector<std::string> Transcript(int32_t maxLevel) const;
  // Whether a message of at most maxLevel has this exact text.
  bool HasMessage(const std::string& text, int32_t maxLevel = 6) const;

  // A hook of the current recorder calls this first, so a test can act in the middle of a run
  // (ask for a stop at a given step, for example).
  void (*OnStatus)(const DefragState* state) = nullptr;
  void (*OnMessage)(int32_t level, const char* text) = nullptr;
};

}  // namespace testsupport
