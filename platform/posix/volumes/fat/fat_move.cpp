// Placeholder until cluster moves are written: nothing is ever written to the volume.
#include "platform/posix/volumes/fat/fat_volume.h"

namespace posix::fat {

DWORD FatVolume::Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) {
  (void)node, (void)vcn, (void)lcn, (void)count;
  if (IsReadOnly()) return ErrorOf(FatMessage::ReadOnlyVolume);
  return ErrorOf(FatMessage::MoveUnsupported);
}

}  // namespace posix::fat
