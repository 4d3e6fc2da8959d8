/*
 * Connects the console to the system that supplies its volumes. In a POSIX build the host is set
 * up from the environment, and each command-line item is then handed on unchanged, replaced by the
 * drives its image was mounted on, or dropped with a message. In a Windows build setup and
 * resolving have nothing to do. The log name check differs too: the POSIX one asks the file system
 * what the name refers to, the Windows one looks at the text alone.
 */
#include "console/host_glue.h"

#include "console/console_log.h"

namespace {

const char* const VolumeDeviceRefusal = "The log file name names a disk or volume, not a file: no log file is written.";

}  // namespace

#ifndef _WIN32

#include <sys/stat.h>

#include <cstdlib>

#include "platform/posix/host.h"
#include "platform/posix/host_items.h"
#include "platform/posix/image_source.h"

bool PrepareHost() {
  std::string error;
  std::vector<std::string> problems;
  const bool built = posix::BuildHostFromEnvironment(&error, &problems);
  if (!built) {
    ConsoleLogLine(error.c_str());
    return false;
  }
  // A host that was built can still have problems to tell; they are printed and the program goes
  // on.
  for (const std::string& problem : problems) ConsoleLogLine(problem.c_str());
  return true;
}

void ShowVolumeHintIfNoVolumes(bool anyItem) {
  if (anyItem || getenv("VANTRELO_DRIVES") != nullptr) return;
  ConsoleLogLine(
      "No volume named: give a FAT image or block device as an item (VantreloCmd disk.img) or define drives "
      "with VANTRELO_DRIVES (see README.md).");
}

std::vector<std::wstring> ResolveItem(const std::wstring& item) {
  std::vector<std::wstring> handOn;
  std::vector<std::string> announcements;
  std::string message;
  switch (posix::ResolveHostItem(item, &handOn, &announcements, &message)) {
    case posix::HostItemResult::NotAnImage:
      return {item};
    // The announcements are printed before the drives are returned, so they come ahead of any
    // engine output about them.
    case posix::HostItemResult::Mounted:
      for (const std::string& line : announcements) ConsoleLogLine(line.c_str());
      return handOn;
    case posix::HostItemResult::Failed:
      ConsoleLogLine(message.c_str());
      return {};
  }
  return {};
}

namespace {

// Compares device and inode, so a link or a differently spelled path to the same file still
// matches. A path that stat cannot read matches nothing.
bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string LogNameRefusal(const std::string& name, const std::vector<std::wstring>& items) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) return std::string();
  if (S_ISBLK(info.st_mode)) return VolumeDeviceRefusal;
  std::vector<std::string> sources = posix::DriveSourcePaths();
  for (const std::wstring& item : items) sources.push_back(posix::ItemImagePath(item));
  for (const std::string& source : sources) {
    // Empty sources are skipped, as they name no file to compare with.
    if (!source.empty() && SameFile(info, source))
      return "The log file name names a volume source of this run: no log file is written.";
  }
  if (posix::HoldsFileSystem(name))
    return "The log file name names a file that holds a file system: no log file is written.";
  return std::string();
}

#else

bool PrepareHost() { return true; }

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
  // A UNC name is a network file even without a further backslash. Otherwise only a missing
  // backslash, or one at the very end, makes it a volume.
  const bool volume = rest.rfind("UNC\\", 0) != 0 && (slash == std::string::npos || slash + 1 == rest.size());
  return volume ? VolumeDeviceRefusal : std::string();
}

void ShowVolumeHintIfNoVolumes(bool) {}

std::vector<std::wstring> ResolveItem(const std::wstring& item) { return {item}; }

#endif
