// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz/ntfs_seed_image.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace volumefuzz {

namespace {

// Makes an NTFS image with command-line tools and, where it can be mounted, fills it through the
// driver. MakeNtfsSeedImage runs the steps in order: create, format, mount, FillThroughDriver,
// unmount. Shell judges a command by its exit status alone and sets *error only on failure.
bool Shell(const std::string& command, std::string* error) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  *error = "failed: " + command;
  return false;
}

// Opens and closes the file on each call, so files can be grown in turns; 0 bytes just creates it.
bool Append(const std::string& path, size_t bytes, char fill = '\0') {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << std::string(bytes, fill);
  return bool(out);
}

bool SetAttribute(const std::string& path, const char* name, const std::string& value) {
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// root must end in a slash, since names are appended to it directly.
bool FillThroughDriver(const std::string& root, uint32_t cluster) {
  bool ok = mkdir((root + "Many names").c_str(), 0755) == 0 && mkdir((root + "a").c_str(), 0755) == 0 &&
            mkdir((root + "a/b").c_str(), 0755) == 0 && mkdir((root + "a/b/c").c_str(), 0755) == 0 &&
            mkdir((root + "Packed").c_str(), 0755) == 0;
  for (int i = 1; i <= 12 && ok; ++i)
    ok &= Append(root + "Many names/a fairly long name for entry " + std::to_string(i) + ".txt", 0);
  // Each round adds 3, 4 and 5 clusters to the three files in turn, so the next piece of a file
  // finds its neighbouring clusters likely taken. After four rounds they hold 12, 16 and 20
  // clusters.
  for (int round = 0; round < 4 && ok; ++round)
    for (uint32_t f = 1; f <= 3; ++f) ok &= Append(root + "a/grown " + std::to_string(f) + ".bin", cluster * (2 + f));
  // Written only past 300 KiB of nothing: the driver leaves a hole there.
  ok &= Append(root + "a/b/sparse.bin", 0) && truncate((root + "a/b/sparse.bin").c_str(), 300 << 10) == 0 &&
        Append(root + "a/b/sparse.bin", cluster);
  // The compressed flag on a folder makes the driver compress the files made in it (small clusters only).
  const char compressed[4] = {0, 0, 0x08, 0};
  // NTFS compresses only with clusters up to 4096 bytes, so a refusal is accepted above that size.
  ok &= setxattr((root + "Packed").c_str(), "system.ntfs_attrib_be", compressed, sizeof compressed, 0) == 0 ||
        cluster > 4096;
  std::string text;
  while (text.size() < 20000) text += "compress me ";
  ok &= Append(root + "Packed/text.txt", 0) && Append(root + "Packed/text.txt", text.size(), 'c');
  ok &= link((root + "a/grown 1.bin").c_str(), (root + "a/b/c/linked.bin").c_str()) == 0;
  ok &= Append(root + "Long document name.text", cluster * 2) &&
        SetAttribute(root + "Long document name.text", "system.ntfs_dos_name", "LONGDO~1.TEX");
  // Both hard links name one file, so the stream belongs to "a/grown 1.bin" as well.
  ok &= SetAttribute(root + "a/b/c/linked.bin", "user.stream", "a named stream");
  ok &= Append(root + "tiny.txt", 4, 't');
  return ok;
}

}  // namespace

bool MakeNtfsSeedImage(const std::string& image, uint32_t sizeKiB, uint32_t clusterBytes, bool* filled,
                       std::string* error) {
  *filled = false;
  unlink(image.c_str());
  if (!Shell("truncate -s " + std::to_string(sizeKiB) + "K '" + image + "'", error) ||
      !Shell("mkntfs -q -F -f -c " + std::to_string(clusterBytes) + " -L Seed '" + image + "'", error))
    return false;
  // Still a success: *filled stays false and the image is a formatted, empty volume.
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) return true;
  // mkdtemp replaces the X's in place, so this must be a writable array; mountPoint points into
  // it.
  char pattern[] = "/tmp/ntfs-seed-XXXXXX";
  const char* mountPoint = mkdtemp(pattern);
  if (!mountPoint) {
    *error = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  // Where FUSE mounts are refused the empty volume is the seed.
  std::string ignored;
  bool ok = true;
  if (Shell("ntfs-3g '" + image + "' '" + mountPoint + "'", &ignored)) {
    *filled = FillThroughDriver(std::string(mountPoint) + "/", clusterBytes);
    if (!*filled) *error = "writing through ntfs-3g failed";
    // umount stands first so that it runs even when filling failed; the image is read only after
    // it has been unmounted.
    ok = Shell(std::string("umount '") + mountPoint + "'", error) && *filled;
  }
  rmdir(mountPoint);
  return ok;
}

}  // namespace volumefuzz
