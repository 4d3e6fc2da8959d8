// SPDX-License-Identifier: GPL-2.0-or-later
// The process calls: ids, the process snapshot read from /proc, and the token calls.
//
// Test runs on one machine must not meet each other's programs in the instance check. A test
// harness therefore sets VANTRELO_TEST_INSTANCE_SCOPE; while the calling process has it, the
// snapshot lists only the calling process and the processes started with the same value. Without
// it (as for every user) the snapshot lists every process.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/posix/handles.h"

namespace {

class ProcessSnapshot : public posix::HandleObject {
 public:
  std::vector<PROCESSENTRY32> Entries;
  size_t Next = 0;
};

class ProcessToken : public posix::HandleObject {};

std::string ReadSmallFile(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return text;
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  return text;
}

// The executable's file name from the exe link where it can be read, else the kernel's comm.
std::string ExecutableName(const std::string& folder) {
  char target[4096];
  const ssize_t length = readlink((folder + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string path(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::string comm = ReadSmallFile(folder + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  return comm;
}

const char* const TestScopeVariable = "VANTRELO_TEST_INSTANCE_SCOPE";

// Whether the process's starting environment holds exactly "NAME=VALUE"; a process whose
// environment cannot be read (another user's) is outside every scope.
bool StartedInScope(const std::string& folder, const std::string& setting) {
  const std::string environment = ReadSmallFile(folder + "/environ");
  size_t at = 0;
  while (at < environment.size()) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(at, end - at, setting) == 0) return true;
    at = end + 1;
  }
  return false;
}

bool ReadEntry(const std::string& folder, DWORD id, PROCESSENTRY32* entry) {
  // The stat line: "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
  const std::string stat = ReadSmallFile(folder + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
  long threads = 1;
  const std::string status = ReadSmallFile(folder + "/status");
  const size_t at = status.find("\nThreads:");
  if (at != std::string::npos) threads = strtol(status.c_str() + at + 9, nullptr, 10);

  memset(entry, 0, sizeof *entry);
  entry->dwSize = sizeof *entry;
  entry->cntUsage = 0;
  entry->th32ProcessID = id;
  entry->th32ParentProcessID = static_cast<DWORD>(parent);
  entry->cntThreads = static_cast<DWORD>(threads);
  entry->pcPriClassBase = 8;
  const std::string name = ExecutableName(folder);
  snprintf(entry->szExeFile, sizeof entry->szExeFile, "%s", name.c_str());
  return true;
}

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// The pseudo handle that stands for the calling process.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const char* scope = getenv(TestScopeVariable);
  const std::string scopeSetting = scope != nullptr && *scope != 0 ? std::string(TestScopeVariable) + "=" + scope : "";
  const unsigned long ownId = static_cast<unsigned long>(getpid());
  auto snapshot = std::make_unique<ProcessSnapshot>();
  while (const struct dirent* item = readdir(proc)) {
    char* end = nullptr;
    const unsigned long id = strtoul(item->d_name, &end, 10);
    if (end == item->d_name || *end != 0) continue;
    const std::string folder = std::string("/proc/") + item->d_name;
    if (!scopeSetting.empty() && id != ownId && !StartedInScope(folder, scopeSetting)) continue;
    PROCESSENTRY32 entry;
    // A process that ended while we looked is simply not in the snapshot.
    if (ReadEntry(folder, static_cast<DWORD>(id), &entry)) {
      snapshot->Entries.push_back(entry);
    }
  }
  closedir(proc);
  return posix::NewHandle(std::move(snapshot));
}

namespace {

BOOL NextEntry(HANDLE handle, LPPROCESSENTRY32 entry, bool fromFirst) {
  ProcessSnapshot* snapshot = posix::HandleAs<ProcessSnapshot>(handle);
  if (snapshot == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (fromFirst) snapshot->Next = 0;
  if (snapshot->Next >= snapshot->Entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *entry = snapshot->Entries[snapshot->Next++];
  return TRUE;
}

}  // namespace

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry) { return NextEntry(snapshot, entry, true); }

BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry) { return NextEntry(snapshot, entry, false); }

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
  if (process != GetCurrentProcess() || token == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *token = posix::NewHandle(std::make_unique<ProcessToken>());
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR name, LUID* luid) {
  struct Known {
    const wchar_t* Name;
    DWORD Value;
  };
  static const Known known[] = {
      {L"SeBackupPrivilege", 17}, {L"SeRestorePrivilege", 18}, {L"SeManageVolumePrivilege", 28}};
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  for (const Known& privilege : known) {
    if (wcscmp(privilege.Name, name) == 0) {
      luid->LowPart = privilege.Value;
      luid->HighPart = 0;
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

// The host grants what a volume provider allows; there is nothing to enable.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, DWORD* returnLength) {
  if (posix::HandleAs<ProcessToken>(token) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (returnLength) *returnLength = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
