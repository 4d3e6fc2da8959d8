// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/log_name_refusal.h"

namespace {

const char* const VolumeDeviceRefusal = "The log file name names a disk or volume, not a file: no log file is written.";

}  // namespace

#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/drives.h"
#include "platform/posix/image_items.h"
#include "platform/posix/image_source.h"

namespace {

bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Tests in the order in which opening would fail: an existing file needs write permission, a
// missing one needs a folder it can be created in. Only access is called, so the answer holds for
// the moment of the call.
std::string LogFileProblem(const std::string& name) {
  std::string reason;
  if (access(name.c_str(), F_OK) == 0) {
    if (access(name.c_str(), W_OK) != 0) reason = strerror(errno);
  } else if (errno != ENOENT) {
    // Errors other than ENOENT, such as a folder on the way that may not be searched, leave open
    // whether the file exists, so they are reported as they are.
    reason = strerror(errno);
  } else {
    const size_t slash = name.find_last_of('/');
    // "run.log" is checked against ".", "/run.log" against "/", and "logs/run.log" against "logs".
    // The root needs its own case because cutting at position 0 would leave no name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    // Creating a file takes both write and search permission on its folder.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
      reason = std::string(strerror(errno)) + " (the folder '" + folder + "')";
  }
  if (reason.empty()) return reason;
  return "VantreloCmd: cannot open the log file '" + name + "': " + reason + "; the lines are printed but not logged";
}

std::string LogNameRefusal(const std::string& name, const std::vector<std::wstring>& items) {
  struct stat info {};
  // A name that stat cannot find is nothing that a deletion could harm, so it passes.
  if (stat(name.c_str(), &info) != 0) return std::string();
  if (S_ISBLK(info.st_mode)) return VolumeDeviceRefusal;
  std::vector<std::string> sources = posix::DriveSourcePaths();
  for (const std::wstring& item : items) sources.push_back(posix::ItemImagePath(item));
  for (const std::string& source : sources) {
    if (!source.empty() && SameFile(info, source))
      return "The log file name names a volume source of this run: no log file is written.";
  }
  // Comes last because it catches images that this run does not mention at all.
  if (posix::HoldsFileSystem(name))
    return "The log file name names a file that holds a file system: no log file is written.";
  return std::string();
}

#else

// Slashes are turned and letters a to z raised first, so that "//?/globalroot/x" is caught by the
// same comparisons as its usual spelling.
std::string LogNameRefusal(const std::string& name, const std::vector<std::wstring>&) {
  std::string path;
  for (const char c : name) {
    const char slash = c == '/' ? '\\' : c;
    path += slash >= 'a' && slash <= 'z' ? static_cast<char>(slash - 'a' + 'A') : slash;
  }
  if (path.rfind("\\\\.\\", 0) == 0) return VolumeDeviceRefusal;
  if (path.rfind("\\\\?\\", 0) != 0) return std::string();
  const std::string rest = path.substr(4);
  if (rest.rfind("GLOBALROOT", 0) == 0) return VolumeDeviceRefusal;
  // \\?\C:\x.log is a file; \\?\C: and \\?\Volume{...} (with or without a last backslash) are volumes.
  const size_t slash = rest.find('\\');
  const bool volume = rest.rfind("UNC\\", 0) != 0 && (slash == std::string::npos || slash + 1 == rest.size());
  return volume ? VolumeDeviceRefusal : std::string();
}

std::string LogFileProblem(const std::string&) { return std::string(); }

#endif
