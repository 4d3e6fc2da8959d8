// SPDX-License-Identifier: GPL-2.0-or-later
#include "saver/saver_host.h"

#include <cerrno>
#include <cstring>

#include "engine/text.h"
#include "platform/win_gui.h"
#include "saver/saver_log.h"

// Gives the saver its host services in two versions: on POSIX they build, resolve and release
// modelled drives, while on Windows preparing and releasing do nothing and items pass through
// unchanged. This lock covers the time the drives are in use. The worker holds it from before
// PrepareSaverHost until after ReleaseSaverHost, and main waits up to two seconds for it before
// releasing them itself.
std::timed_mutex& SaverHostLock() {
  static std::timed_mutex lock;
  return lock;
}

#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/drives.h"
#include "platform/posix/image_items.h"

void ReleaseSaverHost() { posix::ResetHost(); }

bool PrepareSaverHost() {
  std::string error;
  std::vector<std::string> problems;
  if (!posix::BuildHostFromEnvironment(&error, &problems)) {
    SaverLogLine(error.c_str());
    return false;
  }
  // These problems are logged but do not stop the saver; only a failed build returns false.
  for (const std::string& problem : problems) SaverLogLine(problem.c_str());
  return true;
}

std::vector<std::wstring> ResolveSaverItem(const std::wstring& item) {
  std::vector<std::wstring> handOn;
  std::vector<std::string> announcements;
  std::string message;
  switch (posix::ResolveHostItem(item, &handOn, &announcements, &message)) {
    case posix::HostItemResult::NotAnImage:
      // Not an image, so the engine gets the item exactly as it was written.
      return {item};
    case posix::HostItemResult::Mounted:
      for (const std::string& line : announcements) SaverLogLine(line.c_str());
      return handOn;
    case posix::HostItemResult::Failed:
      SaverLogLine(message.c_str());
      // The empty list makes the caller skip this item, and the log says why.
      return {};
  }
  return {};
}

bool NamesABlockDevice(const std::string& name) {
  struct stat info {};
  // stat follows symbolic links, so a link to a block device counts as one. A name that cannot be
  // examined, such as a log not yet created, gives false.
  return stat(name.c_str(), &info) == 0 && S_ISBLK(info.st_mode);
}

std::string ReplaceProcessWith(const std::wstring& path) {
  const std::string program = NarrowText(path.c_str());
  // By convention the first argument is the program itself, and execv needs the closing null
  // pointer.
  char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("/s"), nullptr};
  // exec keeps the process, so whoever started the saver (xscreensaver) can still end it.
  execv(program.c_str(), arguments);
  // Reached only when execv failed, since a successful call does not return.
  return strerror(errno);
}

#else

void ReleaseSaverHost() {}

bool PrepareSaverHost() { return true; }

std::vector<std::wstring> ResolveSaverItem(const std::wstring& item) { return {item}; }

bool NamesABlockDevice(const std::string&) { return false; }

std::string ReplaceProcessWith(const std::wstring& path) {
  // The path is the program to run, never looked up from the command line: a path with blanks
  // must not start C:\Program.exe. The command line quotes it for the program's own parsing.
  std::wstring commandLine = L"\"" + path + L"\" /s";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, hence the modifiable string.
  if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &process)) {
    // Windows cannot swap the program inside a process, so this one ends as soon as the new one
    // has started.
    ExitProcess(0);
  }
  // Translates the common failures to errno texts, so callers get the same kind of wording as on
  // POSIX; other errors read as EINVAL.
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
      return strerror(EACCES);
    case ERROR_BAD_EXE_FORMAT:
      return strerror(ENOEXEC);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return strerror(ENOMEM);
    default:
      return strerror(EINVAL);
  }
}

#endif
