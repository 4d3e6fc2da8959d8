// Moving clusters of an exFAT volume (docs/crash-safety.md).
#include "platform/posix/volumes/exfat/exfat_volume.h"

namespace posix::exfat {

struct MoveSession {};

DWORD ExfatVolume::Move(NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) {
  (void)node, (void)vcn, (void)lcn, (void)count;
  return IsReadOnly() ? ErrorOf(ExfatMessage::ReadOnlyVolume) : ERROR_NOT_SUPPORTED;
}

DWORD ExfatVolume::EndSession() { return 0; }

ExfatVolume::~ExfatVolume() { EndSession(); }

}  // namespace posix::exfat
