// SPDX-License-Identifier: GPL-2.0-or-later
// What a move relies on, looked at again on the volume right before the move writes: another program
// (a tool that takes no lock) may have changed the image since it was read. A mismatch fails the move
// with ERROR_FILE_CORRUPT and makes the volume read-only, since nothing this process knows of it can
// be trusted any more.
#include <algorithm>
#include <vector>

#include "platform/posix/volumes/fat/fat_volume.h"

namespace posix::fat {

DWORD FatVolume::StopWriting(const std::string& why) {
  device_->MakeReadOnly(why);
  return ERROR_FILE_CORRUPT;
}

DWORD FatVolume::RecheckUnchanged() {
  const std::string why = device_->ChangedElsewhere();
  return why.empty() ? 0 : StopWriting(why);
}

DWORD FatVolume::RecheckFatSectors(uint32_t firstCluster, uint32_t lastCluster) {
  if (const DWORD error = RecheckUnchanged()) return error;
  uint64_t begin = 0, end = 0;
  uint32_t length = 0;
  fat_.EntryBytes(firstCluster, &begin, &length);
  fat_.EntryBytes(lastCluster, &end, &length);
  end += length;
  const uint64_t sector = geometry_.BytesPerSector;
  begin = begin / sector * sector;
  end = std::min<uint64_t>((end + sector - 1) / sector * sector, geometry_.FatBytes());
  std::vector<uint8_t> onDisk(static_cast<size_t>(end - begin));
  const auto kept = fat_.Bytes().begin() + static_cast<ptrdiff_t>(begin);
  for (uint32_t copy = 0; copy < geometry_.FatCount; ++copy) {
    if (const DWORD error = device_->Read(geometry_.FatOffset(copy) + begin, onDisk.data(), onDisk.size()))
      return error;
    if (!std::equal(onDisk.begin(), onDisk.end(), kept))
      return StopWriting(FormatFatMessage(FatMessage::MoveFatChanged));
  }
  return 0;
}

}  // namespace posix::fat
