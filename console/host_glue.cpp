#include "console/host_glue.h"

#include "console/console_log.h"

#ifndef _WIN32

#include <sys/stat.h>

#include <cstdlib>

#include "platform/posix/host.h"
#include "platform/posix/host_items.h"

bool PrepareHost() {
  std::string error;
  std::vector<std::string> problems;
  const bool built = posix::BuildHostFromEnvironment(&error, &problems);
  if (!built) {
    ConsoleLogLine(error.c_str());
    return false;
  }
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
    case posix::HostItemResult::Mounted:
      for (const std::string& line : announcements) ConsoleLogLine(line.c_str());
      return handOn;
    case posix::HostItemResult::Failed:
      ConsoleLogLine(message.c_str());
      return {};
  }
  return {};
}

bool NamesAVolumeDevice(const std::string& name) {
  struct stat info {};
  return stat(name.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

#else

bool PrepareHost() { return true; }

bool NamesAVolumeDevice(const std::string& name) {
  std::string path;
  for (const char c : name) {
    const char slash = c == '/' ? '\\' : c;
    path += slash >= 'a' && slash <= 'z' ? static_cast<char>(slash - 'a' + 'A') : slash;
  }
  if (path.rfind("\\\\.\\", 0) == 0) return true;
  if (path.rfind("\\\\?\\", 0) != 0) return false;
  const std::string rest = path.substr(4);
  if (rest.rfind("GLOBALROOT", 0) == 0) return true;
  // \\?\C:\x.log is a file; \\?\C: and \\?\Volume{...} (with or without a last backslash) are volumes.
  const size_t slash = rest.find('\\');
  return rest.rfind("UNC\\", 0) != 0 && (slash == std::string::npos || slash + 1 == rest.size());
}

void ShowVolumeHintIfNoVolumes(bool) {}

std::vector<std::wstring> ResolveItem(const std::wstring& item) { return {item}; }

#endif
