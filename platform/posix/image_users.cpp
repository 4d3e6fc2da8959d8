// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/image_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace posix {

namespace {

// Finds out whether another process uses a disk image or block device and says so in one phrase.
// OtherUserOf tries the mount table first, then the open descriptors that /proc shows for other
// processes. SameSource decides the matches: block devices by device number, regular files by
// device and inode, so another path to the same file still matches. Nothing is kept between calls;
// the mount table is read afresh.
bool SameSource(const struct stat& a, const struct stat& b) {
  if (S_ISBLK(a.st_mode)) return S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
  return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// The access mode of an open file from /proc/PID/fdinfo/FD ("flags: 0100002").
int OpenMode(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  std::string key, value;
  // The value is octal: 0100002 masked with O_ACCMODE leaves 2, which is O_RDWR.
  while (in >> key >> value)
    if (key == "flags:") return static_cast<int>(std::strtol(value.c_str(), nullptr, 8)) & O_ACCMODE;
  // An entry that cannot be read, such as one closed meanwhile, does not make its process a
  // writer.
  return O_RDONLY;
}

// Point and Source stay escaped as the kernel wrote them until UnescapeMountField decodes them.
struct MountLine {
  std::string Point, Type, Source;
};

std::vector<MountLine> Mounts() {
  std::vector<MountLine> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, number, root, point, word;
    if (!(fields >> id >> parent >> number >> root >> point)) continue;
    // The number of optional fields before the lone "-" varies, so type and source can only be
    // found after it.
    while (fields >> word && word != "-") {
    }
    MountLine mount;
    mount.Point = point;
    fields >> mount.Type >> mount.Source;
    out.push_back(mount);
  }
  return out;
}

}  // namespace

std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        // "\040" is octal 32, a blank. The digit check above keeps stoi from throwing.
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string OtherUserOf(const struct stat& source) {
  const std::vector<MountLine> mounts = Mounts();
  // A driver that names its source in the mount table (ntfs-3g, exfat-fuse on a file).
  for (const MountLine& mount : mounts) {
    struct stat st {};
    const std::string path = UnescapeMountField(mount.Source);
    if (!path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && SameSource(source, st))
      return "it is mounted on " + UnescapeMountField(mount.Point) + " (" + mount.Type + ")";
  }
  // This process is skipped, or its own descriptor on the source would be reported.
  const std::string self = std::to_string(getpid());
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    bool holds = false, writes = false, fuse = false;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      struct stat st {};
      // stat follows the descriptor's link to the open file itself, which SameSource needs.
      if (stat(fd.path().c_str(), &st) != 0) continue;
      std::error_code linkError;
      if (std::filesystem::read_symlink(fd.path(), linkError).string() == "/dev/fuse") fuse = true;
      if (!SameSource(source, st)) continue;
      holds = true;
      if (OpenMode(process.path().string() + "/fdinfo/" + fd.path().filename().string()) != O_RDONLY) writes = true;
    }
    // A process with /dev/fuse open counts even if it holds the source read-only; others count
    // only when writing.
    if (!holds || (!fuse && !writes)) continue;
    const std::string name = FirstLine(process.path().string() + "/comm");
    if (!fuse) return "it is open for writing by '" + name + "' (process " + pid + ")";
    const std::string who = "'" + name + "', process " + pid;
    // The driver's own mounts carry its name in their type ("fuse.fusefat") or source.
    for (const MountLine& mount : mounts)
      if (mount.Type.rfind("fuse", 0) == 0 && (mount.Type == "fuse." + name || mount.Source == name))
        return "it is mounted on " + UnescapeMountField(mount.Point) + " (" + mount.Type + ", served by " + who + ")";
    // No mount matched by name, so the text before the comma, the quoted name, is used alone.
    return "it is served as a mounted volume by the FUSE driver " + who.substr(0, who.find(',')) + " (process " + pid +
           ")";
  }
  return std::string();
}

}  // namespace posix
