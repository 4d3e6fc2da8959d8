// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ntfs/ntfs_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logfile.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
}

namespace ntfstest {

// Prepares NTFS images for tests, puts them into states such as hibernated, dirty or torn, and
// reads back the figures that a report is checked against. BuildImage yields the image and its
// manifest; ContentsMatch compares file contents with that manifest, and PathsOf turns it into the
// paths that Read looks up. Read and the marking functions mount the image file through libntfs-3g
// and unmount it before they return. Where raw bytes are patched, the library first finds their
// offset, and the file is opened for writing only after the unmount.
bool FuseAvailable() { return access("/dev/fuse", R_OK | W_OK) == 0 && access("/usr/bin/ntfs-3g", X_OK) == 0; }

// The manifest passes through a temporary file beside the image, removed once it is read.
// `options` goes to the shell unquoted so that it splits into separate arguments; the two paths
// are quoted.
bool BuildImage(const std::string& image, const std::string& options, std::vector<ManifestEntry>* manifest,
                std::string* error) {
  const std::string list = image + ".manifest";
  // Inside single quotes a quote must close the string, appear escaped and reopen it: a'b becomes
  // 'a'\''b'.
  auto quote = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string command = std::string(VANTRELO_BINARY_DIR) + "/tools/make_image --quiet --ntfs " + options +
                              " --manifest " + quote(list) + " " + quote(image) + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *error = "cannot run make_image";
    return false;
  }
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  // pclose waits for the tool to end, so the manifest is read only after a successful exit. On
  // failure the collected output, stderr included, becomes the error text.
  if (pclose(pipe) != 0) {
    *error = "make_image --ntfs " + options + ": " + output;
    return false;
  }
  *manifest = fatcheck::ReadManifest(list);
  unlink(list.c_str());
  if (manifest->empty()) *error = "an empty manifest";
  return !manifest->empty();
}

// Streams each file of the partition through the mount and compares both length and hash. It goes
// on after a mismatch, so *error names every differing file.
bool ContentsMatch(const std::string& image, const std::vector<ManifestEntry>& manifest, uint32_t partition,
                   const std::string& mountPoint, std::string* error) {
  // The result is ignored because the folder may already exist; if it is unusable, the mount below
  // fails.
  mkdir(mountPoint.c_str(), 0755);
  const std::string mount = "ntfs-3g -o ro '" + image + "' '" + mountPoint + "' >/dev/null 2>&1";
  if (std::system(mount.c_str()) != 0) {
    *error = "ntfs-3g cannot mount " + image;
    return false;
  }
  std::string differ;
  std::vector<char> buffer(1 << 20);
  for (const ManifestEntry& entry : manifest) {
    if (entry.IsDirectory || entry.Partition != partition) continue;
    std::ifstream in(mountPoint + "/" + entry.Path, std::ios::binary);
    // The start value and multiplier must stay those used for the manifest's hashes, or every file
    // would differ.
    uint64_t hash = 0xcbf29ce484222325ull, size = 0;
    // The last read fails the stream but still reports its short count, so the tail is hashed
    // before the loop ends. A 1.5 MiB file gives 1048576 bytes, then 524288.
    while (in) {
      in.read(buffer.data(), std::streamsize(buffer.size()));
      // The cast keeps a negative char from being sign-extended into the upper bits of the hash.
      for (std::streamsize i = 0; i < in.gcount(); ++i) hash = (hash ^ uint8_t(buffer[size_t(i)])) * 0x100000001b3ull;
      size += uint64_t(in.gcount());
    }
    if (size != entry.Size || hash != entry.Hash) differ += " '" + entry.Path + "'";
  }
  // Read-only: the driver writes nothing while it ends.
  std::system(("umount '" + mountPoint + "' >/dev/null 2>&1").c_str());
  if (!differ.empty()) *error = "these files differ:" + differ;
  return differ.empty();
}

// Visits just the data extents of a sparse image, so holes cost no reading. Returns 0 if the image
// cannot be opened.
uint64_t ImageDigest(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) hash = (hash ^ data[i]) * 0x100000001b3ull;
  };
  std::vector<uint8_t> buffer(1 << 20);
  for (off_t at = 0;;) {
    // Fails when no data lies at or after `at`, which is the normal end of the walk.
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t end = lseek(fd, data, SEEK_HOLE);
    // Where the data lies counts too: bytes written into a hole change it even when they are zeros.
    mix(reinterpret_cast<const uint8_t*>(&data), sizeof data);
    // pread may return less than asked, so the position advances by what arrived. A 2.5 MiB extent
    // needs at least three reads.
    for (off_t p = data; p < end;) {
      const ssize_t n = pread(fd, buffer.data(), size_t(std::min<off_t>(end - p, off_t(buffer.size()))), p);
      if (n <= 0) break;
      mix(buffer.data(), size_t(n));
      p += n;
    }
    at = end;
  }
  // The size is mixed in last because a longer or shorter hole at the end shows up in no extent.
  struct stat st {};
  fstat(fd, &st);
  mix(reinterpret_cast<const uint8_t*>(&st.st_size), sizeof st.st_size);
  close(fd);
  return hash;
}

// Keeps the manifest's order and includes directories, which ContentsMatch skips.
std::vector<std::string> PathsOf(const std::vector<ManifestEntry>& manifest, uint32_t partition) {
  std::vector<std::string> paths;
  for (const ManifestEntry& entry : manifest)
    if (entry.Partition == partition) paths.push_back(entry.Path);
  return paths;
}

// Needs a writable mount. Each cleanup call stands before `&& ok`, so it runs even after an
// earlier failure, and its own failure still makes the result false.
bool MarkHibernated(const std::string& image, std::string* error) {
  ntfs_log_clear_levels(UINT32_MAX);
  ntfs_volume* vol = ntfs_mount(image.c_str(), ntfs_mount_flags(0));
  if (!vol) {
    *error = std::string("ntfs_mount: ") + strerror(errno);
    return false;
  }
  bool ok = false;
  if (ntfs_inode* root = ntfs_inode_open(vol, FILE_root)) {
    // A null pointer makes ntfs_mbstoucs allocate the name, hence the free below.
    ntfschar* name = nullptr;
    const int length = ntfs_mbstoucs("hiberfil.sys", &name);
    if (ntfs_inode* ni = length > 0 ? ntfs_create(root, 0, name, u8(length), S_IFREG) : nullptr) {
      // 4 + 8188 makes 8192 bytes; a shorter write counts as failure.
      std::string bytes = "hibr" + std::string(8188, '\0');
      if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
        ok = ntfs_attr_pwrite(na, 0, s64(bytes.size()), bytes.data()) == s64(bytes.size());
        ntfs_attr_close(na);
      }
      // Closed as the driver closes a new file: plain closing leaks the folder's cached inode.
      ok = ntfs_inode_close_in_dir(ni, root) == 0 && ok;
    }
    free(name);
    ok = ntfs_inode_close(root) == 0 && ok;
  }
  ok = ntfs_umount(vol, FALSE) == 0 && ok;
  if (!ok) *error = "writing hiberfil.sys through the library failed";
  return ok;
}

namespace {

// Stores the low byte first whatever the host's order. Put32 and Put64 build on it: 0x12345678
// becomes 78 56 34 12.
void Put16(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
void Put32(uint8_t* at, uint32_t value) {
  Put16(at, uint16_t(value));
  Put16(at + 2, uint16_t(value >> 16));
}
void Put64(uint8_t* at, uint64_t value) {
  Put32(at, uint32_t(value));
  Put32(at + 4, uint32_t(value >> 32));
}

// A restart page of a log left open by a volume that was not shut down: its one client in use and
// the clean flag clear. `page` bytes, with the update sequence applied as a writer would.
std::vector<uint8_t> OpenLogRestartPage(uint32_t page, uint64_t logBytes) {
  std::vector<uint8_t> p(page, 0);
  std::memcpy(p.data(), "RSTR", 4);
  // One array entry for the sequence number and one per 512-byte sector: a 4096-byte page has 8 +
  // 1 = 9.
  const uint16_t usaOffset = 0x1E, usaCount = uint16_t(page / 512 + 1);
  Put16(&p[4], usaOffset);
  Put16(&p[6], usaCount);
  Put32(&p[16], page);  // system page size
  Put32(&p[20], page);  // log page size
  // Rounds the end of the array up to 8 bytes. For a 4096-byte page, 30 + 18 = 48 is already
  // aligned, so the area starts at 48.
  const uint16_t area = uint16_t((usaOffset + 2 * usaCount + 7) & ~7);
  Put16(&p[24], area);
  Put16(&p[26], 1);  // version 1.1
  Put16(&p[28], 1);
  uint8_t* ra = &p[area];
  Put64(ra + 0, 0x2000);   // current LSN
  Put16(ra + 8, 1);        // one client
  Put16(ra + 10, 0xFFFF);  // none free
  Put16(ra + 12, 0);       // client 0 in use
  Put16(ra + 14, 0);       // not clean
  // Counts the bits needed to hold the log's size: 4 MiB is 2^22, giving 23, and the field below
  // becomes 44.
  unsigned bits = 0;
  while ((logBytes >> bits) != 0) ++bits;
  Put32(ra + 16, 67 - bits);
  Put16(ra + 20, 0x30 + 0xA0);  // the area and its client array
  Put16(ra + 22, 0x30);
  Put64(ra + 24, logBytes);
  Put16(ra + 36, 0x30);  // log record header length
  Put16(ra + 38, 0x40);  // data offset in a log record page
  uint8_t* client = ra + 0x30;
  Put64(client + 8, 0x2000);
  // 0xFFFF means no client here too: the only one has no previous or next neighbour.
  Put16(client + 16, 0xFFFF);
  Put16(client + 18, 0xFFFF);
  // The name's length in bytes: four letters of two bytes each, written below as UTF-16.
  Put32(client + 28, 8);
  for (int i = 0; i < 4; ++i) Put16(client + 32 + 2 * i, uint16_t("NTFS"[i]));
  // The update sequence: the last two bytes of each sector move into the array.
  const uint16_t usn = 1;
  Put16(&p[usaOffset], usn);
  // Must run after every field is filled, since it saves the final sector ends before overwriting
  // them. With 4096 bytes it handles offsets 510, 1022 and so on up to 4094.
  for (unsigned s = 0; s + 1 < usaCount; ++s) {
    uint8_t* end = &p[(s + 1) * 512 - 2];
    std::memcpy(&p[usaOffset + 2 * (s + 1)], end, 2);
    Put16(end, usn);
  }
  return p;
}

}  // namespace

// Works in three stages: a read-only mount locates the log, the file is patched directly, and a
// second read-only mount checks the outcome.
bool MarkLogFileOpen(const std::string& image, std::string* error) {
  ntfs_log_clear_levels(UINT32_MAX);
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
  if (!vol) {
    *error = std::string("ntfs_mount: ") + strerror(errno);
    return false;
  }
  int64_t offset = -1;
  uint64_t logBytes = 0;
  if (ntfs_inode* ni = ntfs_inode_open(vol, FILE_LogFile)) {
    if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
      // A negative LCN stands for a run without a place on the disk. If the test fails, offset
      // stays -1 and nothing is written.
      if (ntfs_attr_map_whole_runlist(na) == 0 && na->rl && na->rl[0].lcn >= 0 && na->rl[0].length >= 2)
        offset = na->rl[0].lcn * vol->cluster_size;
      logBytes = uint64_t(na->data_size);
      ntfs_attr_close(na);
    }
    ntfs_inode_close(ni);
  }
  ntfs_umount(vol, FALSE);
  if (offset < 0) {
    *error = "the first clusters of $LogFile cannot be found";
    return false;
  }
  const uint32_t page = 4096;
  const std::vector<uint8_t> restart = OpenLogRestartPage(page, logBytes);
  const int fd = open(image.c_str(), O_WRONLY);
  bool ok = fd >= 0;
  // The same page goes to offset and offset + 4096; a short write ends the loop.
  for (int copy = 0; copy < 2 && ok; ++copy)
    ok = pwrite(fd, restart.data(), restart.size(), offset + copy * page) == ssize_t(restart.size());
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (!ok) {
    *error = "writing $LogFile failed";
    return false;
  }
  // The library must read the log as valid and open, or the state is not the one meant.
  vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
  if (!vol) {
    *error = std::string("ntfs_mount after the change: ") + strerror(errno);
    return false;
  }
  // These start values make a log that cannot be opened count as not valid.
  bool valid = false, clean = true;
  if (ntfs_inode* ni = ntfs_inode_open(vol, FILE_LogFile)) {
    if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
      RESTART_PAGE_HEADER* rp = nullptr;
      valid = ntfs_check_logfile(na, &rp) && rp;
      // Evaluated only for a valid log, because it needs the restart page that the check handed
      // back.
      clean = valid && ntfs_is_logfile_clean(na, rp);
      free(rp);
      ntfs_attr_close(na);
    }
    ntfs_inode_close(ni);
  }
  ntfs_umount(vol, FALSE);
  if (!valid || clean) *error = valid ? "the crafted log reads as clean" : "the crafted log is not valid";
  return valid && !clean;
}

// Translates the path to a record number, then to a byte in $MFT, a cluster and finally an offset
// in the image, where two bytes are rewritten.
bool BreakUpdateSequence(const std::string& image, const std::string& path, std::string* error) {
  ntfs_log_clear_levels(UINT32_MAX);
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
  if (!vol) {
    *error = std::string("ntfs_mount: ") + strerror(errno);
    return false;
  }
  int64_t record = -1;
  if (path.empty()) {
    record = FILE_MFT;
  } else if (ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, path.c_str())) {
    record = int64_t(ni->mft_no);
    ntfs_inode_close(ni);
  }
  // Where the record lies: its byte in $MFT's data, through the runs.
  int64_t offset = -1;
  if (record >= 0) {
    // With 1024-byte records and 4096-byte clusters, record 70 starts at byte 71680: VCN 17, 2048
    // bytes in. If that VCN maps to LCN 1000, the image offset is 4098048.
    const s64 byte = record * s64(vol->mft_record_size);
    const LCN lcn = ntfs_attr_vcn_to_lcn(vol->mft_na, byte >> vol->cluster_size_bits);
    if (lcn >= 0) offset = (lcn << vol->cluster_size_bits) + (byte & (vol->cluster_size - 1));
  }
  ntfs_umount(vol, FALSE);
  if (offset < 0) {
    *error = "the MFT record of '" + path + "' cannot be found";
    return false;
  }
  // The last two bytes of the record's first sector no longer hold its update sequence number.
  const int fd = open(image.c_str(), O_RDWR);
  uint8_t end[2] = {};
  bool ok = fd >= 0 && pread(fd, end, 2, offset + 510) == 2;
  // XOR with a nonzero value changes the byte whatever it held; a second call on the same record
  // would restore it.
  end[0] ^= 0x5A;
  ok = ok && pwrite(fd, end, 2, offset + 510) == 2;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (!ok) *error = "cannot write the image";
  return ok;
}

bool MarkDirty(const std::string& image, std::string* error) {
  ntfs_log_clear_levels(UINT32_MAX);
  ntfs_volume* vol = ntfs_mount(image.c_str(), ntfs_mount_flags(0));
  if (!vol) {
    *error = std::string("ntfs_mount: ") + strerror(errno);
    return false;
  }
  // OR keeps the volume's other flags as they are.
  const bool ok = ntfs_volume_write_flags(vol, vol->flags | VOLUME_IS_DIRTY) == 0;
  ntfs_umount(vol, FALSE);
  if (!ok) *error = "ntfs_volume_write_flags failed";
  return ok;
}

// Fills the volume's figures first, then appends one item per path in the given order. Items is
// not cleared, so pass a fresh reading. A missing path ends the loop, leaving the earlier items in
// place.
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
  // Rounds up to whole bytes: 1001 clusters need 126.
  out->Bitmap.assign(size_t((out->TotalClusters + 7) / 8), 0);
  bool ok = ntfs_attr_pread(vol->lcnbmp_na, 0, s64(out->Bitmap.size()), out->Bitmap.data()) == s64(out->Bitmap.size());
  if (!ok) *error = "cannot read $Bitmap";
  // After a failed bitmap read the loop gets an empty list, so control still reaches the unmount.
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
    item.Attributes = le32_to_cpu(ni->flags);
    item.Created = uint64_t(sle64_to_cpu(ni->creation_time));
    item.Written = uint64_t(sle64_to_cpu(ni->last_data_change_time));
    item.Accessed = uint64_t(sle64_to_cpu(ni->last_access_time));
    // A folder's clusters belong to its index allocation, whose name $I30 has 4 characters. A
    // small folder has no such attribute, so na is null and the item keeps zero clusters.
    ntfs_attr* na = item.Folder ? ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4)
                                : ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    // Resident data lives inside the MFT record and has no runs, so Clusters stays 0 and FirstLcn
    // -1.
    if (na && NAttrNonResident(na) && ntfs_attr_map_whole_runlist(na) == 0) {
      LCN next = -1;
      for (const runlist_element* rl = na->rl; rl && rl->length; ++rl) {
        // Holes take no clusters and leave `next` alone, so data that continues on the disk after
        // a hole is still one fragment.
        if (rl->lcn < 0) continue;
        item.Clusters += uint64_t(rl->length);
        if (item.FirstLcn < 0) item.FirstLcn = rl->lcn;
        // Runs of 8 clusters at 100, 4 at 108 and 2 at 200 give two fragments: the first differs
        // from -1, the second follows on, the third does not.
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
