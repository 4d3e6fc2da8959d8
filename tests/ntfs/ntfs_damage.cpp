// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ntfs/ntfs_damage.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}

namespace ntfstest {

// Damages one mounted image in one of two ways, then closes everything on a single path, whether
// or not the damage succeeded. The unmount comes last because the attributes and inodes belong to
// the volume.
bool DamageImage(const std::string& image, Damage damage, std::string* error) {
  ntfs_log_clear_levels(UINT32_MAX);
  ntfs_volume* vol = ntfs_mount(image.c_str(), ntfs_mount_flags(0));
  if (!vol) {
    *error = "ntfs_mount failed";
    return false;
  }
  auto firstRun = [vol](const char* path, ntfs_inode** ni, ntfs_attr** na) {
    *ni = ntfs_pathname_to_inode(vol, nullptr, path);
    *na = *ni ? ntfs_attr_open(*ni, AT_DATA, AT_UNNAMED, 0) : nullptr;
    // The whole run list has to be mapped before rl[0] can be relied on, and a first run that is a
    // hole is refused.
    return *na && NAttrNonResident(*na) && ntfs_attr_map_whole_runlist(*na) == 0 && (*na)->rl[0].lcn >= 0;
  };
  ntfs_inode *ni = nullptr, *other = nullptr;
  ntfs_attr *na = nullptr, *otherAttr = nullptr;
  bool ok = firstRun("/a/grown 2.bin", &ni, &na);
  if (ok && damage == Damage::FreeRun) {
    ok = ntfs_bitmap_clear_run(vol->lcnbmp_na, na->rl[0].lcn, na->rl[0].length) == 0;
  } else if (ok) {
    ok = firstRun("/a/grown 3.bin", &other, &otherAttr);
    if (ok) {
      // Only the start cluster changes; the length stays, and the update below writes the altered
      // list back.
      otherAttr->rl[0].lcn = na->rl[0].lcn;
      ok = ntfs_attr_update_mapping_pairs(otherAttr, 0) == 0;
    }
  }
  for (ntfs_attr* a : {na, otherAttr})
    if (a) ntfs_attr_close(a);
  // Attributes are closed before their inodes. Combining with &= still runs each close after an
  // earlier failure.
  for (ntfs_inode* i : {ni, other})
    if (i) ok &= ntfs_inode_close(i) == 0;
  ok &= ntfs_umount(vol, FALSE) == 0;
  if (!ok) *error = "damaging the image failed";
  return ok;
}

}  // namespace ntfstest
