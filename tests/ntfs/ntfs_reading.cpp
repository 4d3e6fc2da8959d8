// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ntfs/ntfs_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
}

namespace ntfstest {

namespace {

bool Shell(const std::string& command, std::string* error) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  *error = "failed: " + command;
  return false;
}

bool Append(const std::string& path, size_t bytes, unsigned seed) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = char((i * 131 + seed * 7) ^ (i >> 9));
  out << data;
  return bool(out);
}

}  // namespace

bool FuseAvailable() { return access("/dev/fuse", R_OK | W_OK) == 0 && access("/usr/bin/ntfs-3g", X_OK) == 0; }

bool BuildImage(const std::string& image, const std::string& mountPoint, uint32_t mib, std::vector<std::string>* paths,
                std::string* error) {
  if (!Shell("truncate -s " + std::to_string(mib) + "M '" + image + "'", error)) return false;
  if (!Shell("mkntfs -q -F -f -L Tests '" + image + "'", error)) return false;
  mkdir(mountPoint.c_str(), 0755);
  if (!Shell("ntfs-3g '" + image + "' '" + mountPoint + "'", error)) return false;
  bool ok = true;
  const std::string root = mountPoint + "/";
  ok &= mkdir((root + "Many names").c_str(), 0755) == 0;
  // Appends in turn to several files: each grows in pieces between the others'.
  for (unsigned round = 0; round < 6 && ok; ++round)
    for (unsigned f = 0; f < 4; ++f) ok &= Append(root + "grown " + std::to_string(f) + ".bin", 20000, round + f);
  for (unsigned f = 0; f < 4; ++f) paths->push_back("grown " + std::to_string(f) + ".bin");
  for (unsigned n = 0; n < 90 && ok; ++n) {
    const std::string name = "Many names/a rather long file name number " + std::to_string(n) + ".dat";
    ok &= Append(root + name, 5000 + n * 13, n);
    paths->push_back(name);
  }
  paths->push_back("Many names");
  ok &= Append(root + "Long document name.text", 70000, 3);
  const char dos[] = "LONGDO~1.TEX";
  ok &= setxattr((root + "Long document name.text").c_str(), "system.ntfs_dos_name", dos, strlen(dos), 0) == 0;
  paths->push_back("Long document name.text");
  // Written only past a megabyte of nothing: the driver leaves a hole there.
  ok &= Append(root + "sparse.bin", 0, 0);
  ok &= truncate((root + "sparse.bin").c_str(), 1 << 20) == 0 && Append(root + "sparse.bin", 8192, 5);
  paths->push_back("sparse.bin");
  ok &= Append(root + "tiny.txt", 10, 1);
  paths->push_back("tiny.txt");
  const bool unmounted = Shell("umount '" + mountPoint + "'", error);
  if (!ok) *error = "writing through ntfs-3g failed";
  return ok && unmounted;
}

bool MarkHibernated(const std::string& image, const std::string& mountPoint, std::string* error) {
  mkdir(mountPoint.c_str(), 0755);
  if (!Shell("ntfs-3g '" + image + "' '" + mountPoint + "'", error)) return false;
  std::ofstream(mountPoint + "/hiberfil.sys", std::ios::binary) << std::string("hibr") + std::string(8188, '\0');
  return Shell("umount '" + mountPoint + "'", error);
}

bool MarkDirty(const std::string& image, std::string* error) {
  ntfs_log_clear_levels(UINT32_MAX);
  ntfs_volume* vol = ntfs_mount(image.c_str(), ntfs_mount_flags(0));
  if (!vol) {
    *error = std::string("ntfs_mount: ") + strerror(errno);
    return false;
  }
  const bool ok = ntfs_volume_write_flags(vol, vol->flags | VOLUME_IS_DIRTY) == 0;
  ntfs_umount(vol, FALSE);
  if (!ok) *error = "ntfs_volume_write_flags failed";
  return ok;
}

bool Read(const std::string& image, const std::vector<std::string>& paths, VolumeReading* out, std::string* error) {
  ntfs_log_clear_levels(UINT32_MAX);
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
  if (!vol) {
    *error = std::string("ntfs_mount: ") + strerror(errno);
    return false;
  }
  out->TotalClusters = uint64_t(vol->nr_clusters);
  out->FreeClusters = uint64_t(ntfs_attr_get_free_bits(vol->lcnbmp_na));
  out->ClusterBytes = vol->cluster_size;
  out->RecordBytes = vol->mft_record_size;
  out->MftStart = vol->mft_lcn;
  out->MirrorStart = vol->mftmirr_lcn;
  out->ZoneStart = vol->mft_zone_start;
  out->ZoneEnd = vol->mft_zone_end;
  out->MftValidLength = vol->mft_na->initialized_size;
  out->Bitmap.assign(size_t((out->TotalClusters + 7) / 8), 0);
  bool ok = ntfs_attr_pread(vol->lcnbmp_na, 0, s64(out->Bitmap.size()), out->Bitmap.data()) == s64(out->Bitmap.size());
  if (!ok) *error = "cannot read $Bitmap";
  for (const std::string& path : ok ? paths : std::vector<std::string>()) {
    ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, path.c_str());
    if (!ni) {
      *error = "cannot find " + path;
      ok = false;
      break;
    }
    ItemReading item;
    item.Path = path;
    item.Folder = ni->mrec->flags & MFT_RECORD_IS_DIRECTORY;
    item.Size = item.Folder ? 0 : uint64_t(ni->data_size);
    ntfs_attr* na = item.Folder ? ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4)
                                : ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (na && NAttrNonResident(na) && ntfs_attr_map_whole_runlist(na) == 0) {
      LCN next = -1;
      for (const runlist_element* rl = na->rl; rl && rl->length; ++rl) {
        if (rl->lcn < 0) continue;
        item.Clusters += uint64_t(rl->length);
        if (rl->lcn != next) ++item.Fragments;
        next = rl->lcn + rl->length;
      }
    }
    if (na) ntfs_attr_close(na);
    ntfs_inode_close(ni);
    out->Items.push_back(item);
  }
  ntfs_umount(vol, FALSE);
  return ok;
}

}  // namespace ntfstest
