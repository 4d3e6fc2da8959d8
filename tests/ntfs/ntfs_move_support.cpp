// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ntfs/ntfs_move_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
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

namespace ntfsmove {

namespace {

// Succeeds only on exit status 0. The command's output is thrown away, so the error can name no
// more than the command itself.
bool Shell(const std::string& command, std::string* error) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  *error = "failed: " + command;
  return false;
}

// A linear congruential generator: the same size and seed give the same bytes on each run. The top
// byte of the state is used because the low bits of such a generator repeat after short periods.
std::string Bytes(size_t n, unsigned seed) {
  std::string data(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = char(x >> 24);
  }
  return data;
}

// Creates the file when it is missing, so appending an empty string makes an empty file.
bool Append(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
  return bool(out);
}

// Owns the read-only mount for one scope. `vol` stays null when mounting fails, so test it first;
// inodes and attributes opened from it must be closed before the scope ends.
struct Mounted {
  explicit Mounted(const std::string& image) {
    ntfs_log_clear_levels(UINT32_MAX);
    vol = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
  }
  ~Mounted() {
    if (vol) ntfs_umount(vol, FALSE);
  }
  ntfs_volume* vol = nullptr;
};

int CollectName(void* out, const ntfschar* name, const int length, const int type, const s64, const MFT_REF,
                const unsigned) {
  // A file can carry a separate DOS name beside its long one; skipping it keeps such a file from
  // being listed twice. Returning 0 lets ntfs_readdir go on.
  if (type == FILE_NAME_DOS) return 0;
  std::string& text = *static_cast<std::string*>(out);
  // Keeps the low byte of each UTF-16 unit, which is enough for the ASCII names BuildMoveImage
  // writes.
  for (int i = 0; i < length; ++i) text += char(le16_to_cpu(name[i]));
  text += '\n';
  return 0;
}

}  // namespace

bool BuildMoveImage(const std::string& image, const std::string& mountPoint, std::string* error) {
  if (!Shell("truncate -s 12M '" + image + "'", error)) return false;
  if (!Shell("mkntfs -q -F -f -c 1024 -L Moves '" + image + "'", error)) return false;
  mkdir(mountPoint.c_str(), 0755);
  // Without the compression option the driver would not compress new files in the folder marked
  // below.
  if (!Shell("ntfs-3g -o compression '" + image + "' '" + mountPoint + "'", error)) return false;
  const std::string root = mountPoint + "/";
  bool ok = Append(root + "contiguous.bin", Bytes(24 * 1024, 1));
  // 3000 bytes take just under three 1024-byte clusters, and the three files grow in turn, so the
  // pieces of one end up between those of the others.
  for (unsigned round = 0; round < 4 && ok; ++round) {
    for (unsigned f = 0; f < 3; ++f)
      ok &= Append(root + "grown " + std::to_string(f) + ".bin", Bytes(3000, round * 3 + f));
  }
  ok &= mkdir((root + "folder").c_str(), 0755) == 0;
  // The names alone, 32 or 33 UTF-16 characters each, come to over 3800 bytes, too much for an
  // index kept inside a 1 KiB MFT record.
  for (unsigned n = 0; n < 60 && ok; ++n)
    ok &= Append(root + "folder/name " + std::to_string(n) + " of a rather long list.txt", Bytes(20 + n, n));
  // Two stretches of data in 200 KiB of nothing: holes before, between and after.
  ok &= Append(root + "sparse.bin", "") && truncate((root + "sparse.bin").c_str(), 200 * 1024) == 0;
  {
    // Opened for reading as well as writing because `out` alone would truncate the file and lose
    // its 200 KiB size.
    std::fstream out(root + "sparse.bin", std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(40 * 1024) << Bytes(6 * 1024, 7);
    out.seekp(150 * 1024) << Bytes(6 * 1024, 8);
    ok &= bool(out);
  }
  // A folder marked compressed: what the driver writes in it is compressed, unit by unit.
  ok &= mkdir((root + "c").c_str(), 0755) == 0;
  // FILE_ATTRIBUTE_COMPRESSED (0x800) in the big-endian order this extended attribute takes. It
  // must be set before the file is created, as new files inherit it from the folder.
  const uint8_t compressedFlag[4] = {0, 0, 0x08, 0};
  ok &= setxattr((root + "c").c_str(), "system.ntfs_attrib_be", compressedFlag, 4, 0) == 0;
  std::string text;
  for (unsigned i = 0; text.size() < 100000; ++i)
    text += "line " + std::to_string(i % 50) + " of text, mostly repeated. ";
  ok &= Append(root + "c/compressed.bin", text.substr(0, 100000));
  // A cluster at a time to three files in turn: so many pieces that listed.bin's runs need an
  // attribute list and a second record; tight.bin gets pieces of three clusters.
  for (unsigned i = 0; i < 400 && ok; ++i) {
    // The three seed ranges (100 to 499, 900 to 1299, 1700 to 2099) do not overlap, so a cluster
    // that ends up in the wrong file shows in a comparison.
    ok &= Append(root + "listed.bin", Bytes(1024, 100 + i));
    ok &= Append(root + "filler.bin", Bytes(1024, 900 + i));
    // tight.bin stops after 40 rounds, which keeps its runs few enough for its own record; filler
    // 2.bin then takes its turn so that listed.bin goes on fragmenting.
    ok &= i < 40 ? Append(root + "tight.bin", Bytes(3072, 1700 + i))
                 : Append(root + "filler 2.bin", Bytes(1024, 1700 + i));
  }
  // The unmount runs even after a failed write, so no mount is left behind. If only the unmount
  // failed, Shell has already set the error.
  if (!Shell("umount '" + mountPoint + "'", error) || !ok) {
    if (ok) return false;
    *error = "writing through ntfs-3g failed";
    return false;
  }
  // tight.bin's record filled to its last byte by a resident stream: any growth of its runs must fail.
  ItemFacts tight;
  // Facts mounts the image file itself, so the driver must have been unmounted first.
  if (!Facts(image, "tight.bin", &tight, error)) return false;
  const size_t header = 0x20;  // a resident attribute named "pad": header and name, rounded to 8
  // Also keeps the unsigned subtraction below from wrapping. With 200 bytes free, the pad is 168
  // bytes and its 32-byte header takes the rest.
  if (tight.FreeInRecord < header) {
    *error = "tight.bin's record is already full";
    return false;
  }
  if (!Shell("ntfs-3g '" + image + "' '" + mountPoint + "'", error)) return false;
  const std::string pad(tight.FreeInRecord - header, 'p');
  ok = setxattr((root + "tight.bin").c_str(), "user.pad", pad.data(), pad.size(), 0) == 0;
  if (!Shell("umount '" + mountPoint + "'", error)) return false;
  if (!ok) *error = "cannot add the stream to tight.bin";
  return ok;
}

bool ReadContents(const std::string& image, std::map<std::string, std::string>* out, std::string* error) {
  Mounted m(image);
  if (!m.vol) {
    *error = std::string("ntfs_mount: ") + strerror(errno);
    return false;
  }
  out->clear();
  for (const std::string& path : MoveImagePaths()) {
    ntfs_inode* ni = ntfs_pathname_to_inode(m.vol, nullptr, path.c_str());
    if (!ni) {
      *error = "cannot find " + path;
      return false;
    }
    std::string content;
    bool ok = true;
    if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
      s64 position = 0;
      ok = ntfs_readdir(ni, &position, &content, CollectName) == 0;
    } else if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
      content.resize(size_t(na->data_size));
      // Holes read as zeros and compressed units come back expanded, so the contents compare equal
      // wherever the clusters lie. A short read counts as a failure.
      ok = ntfs_attr_pread(na, 0, na->data_size, content.data()) == na->data_size;
      ntfs_attr_close(na);
    } else {
      ok = false;
    }
    ntfs_inode_close(ni);
    if (!ok) {
      *error = "cannot read " + path;
      return false;
    }
    (*out)[path] = content;
  }
  return true;
}

bool Facts(const std::string& image, const std::string& path, ItemFacts* out, std::string* error) {
  Mounted m(image);
  if (!m.vol) {
    *error = std::string("ntfs_mount: ") + strerror(errno);
    return false;
  }
  ntfs_inode* ni = ntfs_pathname_to_inode(m.vol, nullptr, path.c_str());
  if (!ni) {
    *error = "cannot find " + path;
    return false;
  }
  *out = ItemFacts{};
  // MREF drops the sequence number and leaves the bare record number.
  out->Record = MREF(ni->mft_no);
  out->AttributeList = NInoAttrList(ni);
  out->FreeInRecord = le32_to_cpu(ni->mrec->bytes_allocated) - le32_to_cpu(ni->mrec->bytes_in_use);
  const bool folder = ni->mrec->flags & MFT_RECORD_IS_DIRECTORY;
  ntfs_attr* na =
      folder ? ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4) : ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  // A file small enough to live inside its record is refused here, as it has no runs. The whole
  // list must be mapped because the library otherwise decodes runs only as they are needed.
  bool ok = na && NAttrNonResident(na) && ntfs_attr_map_whole_runlist(na) == 0;
  // An element of length 0 ends the runlist.
  for (const runlist_element* rl = ok ? na->rl : nullptr; rl && rl->length; ++rl)
    out->Runs.push_back(Run{uint64_t(rl->vcn), uint64_t(rl->length), rl->lcn < 0 ? -1 : rl->lcn});
  if (na) ntfs_attr_close(na);
  ntfs_inode_close(ni);
  if (!ok) *error = path + " has no runs";
  return ok;
}

bool FreeRun(const std::string& image, uint64_t count, uint64_t from, uint64_t* lcn) {
  Mounted m(image);
  if (!m.vol) return false;
  const uint64_t total = uint64_t(m.vol->nr_clusters);
  std::vector<uint8_t> bitmap((total + 7) / 8);
  if (ntfs_attr_pread(m.vol->lcnbmp_na, 0, s64(bitmap.size()), bitmap.data()) != s64(bitmap.size())) return false;
  uint64_t length = 0;
  for (uint64_t c = from; c < total; ++c) {
    // Bit c % 8 of byte c / 8 is set for a cluster in use, which restarts the count. With count 3,
    // from 10 and only cluster 10 in use, the length reaches 3 at c = 13 and the answer is 13 + 1
    // - 3 = 11.
    length = ((bitmap[c / 8] >> (c % 8)) & 1) ? 0 : length + 1;
    if (length == count) {
      *lcn = c + 1 - count;
      return true;
    }
  }
  return false;
}

// Returns 0 when the image cannot be mounted.
uint64_t TotalClusters(const std::string& image) {
  Mounted m(image);
  return m.vol ? uint64_t(m.vol->nr_clusters) : 0;
}

bool ReadPlaces(const std::string& image, Places* out) {
  Mounted m(image);
  if (!m.vol) return false;
  out->ClusterBytes = m.vol->cluster_size;
  out->RecordBytes = m.vol->mft_record_size;
  // Counts records up to the initialized size, not the allocated one, which may reach past the
  // last record ever written.
  out->Records = uint64_t(m.vol->mft_na->initialized_size) / m.vol->mft_record_size;
  // Runs are appended, so the caller must pass an empty Places.
  for (auto [na, runs] : {std::pair{m.vol->mft_na, &out->Mft}, std::pair{m.vol->lcnbmp_na, &out->Bitmap}}) {
    if (ntfs_attr_map_whole_runlist(na) != 0) return false;
    for (const runlist_element* rl = na->rl; rl && rl->length; ++rl)
      runs->push_back(Run{uint64_t(rl->vcn), uint64_t(rl->length), rl->lcn < 0 ? -1 : rl->lcn});
  }
  return true;
}

// Also false when the mount fails, so false alone does not prove a clean volume.
bool Dirty(const std::string& image) {
  Mounted m(image);
  return m.vol && (m.vol->flags & VOLUME_IS_DIRTY);
}

int Ntfsresize(const std::string& image, std::string* output) {
  FILE* pipe = popen(("ntfsresize -i -f -P '" + image + "' 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  output->clear();
  // Reads to the end of the output before pclose, so the child cannot block on a full pipe.
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, got);
  const int status = pclose(pipe);
  // -1 stands for a child that did not exit by itself, such as one ended by a signal, and above
  // for a pipe that could not be opened.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ntfsmove
