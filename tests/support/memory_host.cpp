// SPDX-License-Identifier: GPL-2.0-or-later
// Memory volumes built from fixture text and mounted on the test's host.
#include "tests/support/memory_host.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/posix/drives.h"

namespace testsupport {

// Builds in-memory volumes from fixture text, mounts them on a drive letter or a folder, and
// measures how fragmented the listed items are. Both mount functions build through
// MemoryVolumeFrom first and attach the result only when that worked. A failure is recorded with
// ADD_FAILURE, which does not stop the test, so callers must check the returned pointer before
// using it.
std::shared_ptr<posix::MemoryVolume> MemoryVolumeFrom(const std::string& fixture) {
  std::string error;
  auto volume = posix::BuildMemoryVolume(fixture, &error);
  if (!volume) ADD_FAILURE() << "memory fixture: " << error << "\n" << fixture;
  return volume;
}

std::shared_ptr<posix::MemoryVolume> MountMemory(wchar_t letter, const std::string& fixture, UINT driveType,
                                                 int readOnly) {
  auto volume = MemoryVolumeFrom(fixture);
  if (!volume) return nullptr;
  // Three-way choice: -1 keeps the volume's own flag, 0 mounts it writable and 1 mounts it
  // read-only.
  const bool flag = readOnly < 0 ? volume->IsReadOnly() : readOnly != 0;
  const DWORD added = posix::AddDrive(letter, driveType, flag, volume);
  if (added != 0) {
    ADD_FAILURE() << "AddDrive failed with " << added;
    return nullptr;
  }
  return volume;
}

std::shared_ptr<posix::MemoryVolume> MountMemoryFolder(const std::wstring& folder, const std::string& fixture,
                                                       UINT driveType, int readOnly) {
  auto volume = MemoryVolumeFrom(fixture);
  if (!volume) return nullptr;
  const bool flag = readOnly < 0 ? volume->IsReadOnly() : readOnly != 0;
  const DWORD added = posix::AddMountFolder(folder, driveType, flag, volume);
  if (added != 0) {
    ADD_FAILURE() << "AddMountFolder failed with " << added;
    return nullptr;
  }
  return volume;
}

MemorySummary SummarizeMemory(posix::MemoryVolume& volume) {
  MemorySummary summary;
  std::vector<posix::NodeId> pending{volume.Root()};
  std::vector<posix::DirEntry> entries;
  while (!pending.empty()) {
    const posix::NodeId directory = pending.back();
    pending.pop_back();
    // A directory that cannot be listed adds nothing from below it, though its parent's listing
    // has already counted it. The root is in no listing, so it is never counted.
    if (volume.List(directory, &entries) != 0) continue;
    for (const posix::DirEntry& entry : entries) {
      if (entry.Info.Attributes & FILE_ATTRIBUTE_DIRECTORY) {
        summary.Directories++;
        pending.push_back(entry.Node);
      } else {
        summary.Files++;
      }
      int64_t expected = -1;
      uint64_t vcn = 0;
      bool split = false;
      for (const posix::ExtentRun& run : volume.RunsOf(entry.Node)) {
        // NextVcn is the end of a run, so the length is the distance from the previous end. With
        // runs (NextVcn 4, Lcn 100), (6, -1), (9, 104), the lengths are 4, 2 and 3. vcn must
        // advance before the run without a place is skipped, or the third length would be 5. That
        // run leaves expected at 104, so the item is not split and adds 7 clusters.
        const uint64_t length = run.NextVcn - vcn;
        vcn = run.NextVcn;
        if (run.Lcn < 0) continue;
        if (expected >= 0 && run.Lcn != expected) split = true;
        expected = run.Lcn + static_cast<int64_t>(length);
        summary.ItemClusters += length;
      }
      if (split) summary.Fragmented++;
    }
  }
  return summary;
}

}  // namespace testsupport
