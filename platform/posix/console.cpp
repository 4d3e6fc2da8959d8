// SPDX-License-Identifier: GPL-2.0-or-later
// Console handles and console events of the POSIX layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/console_events.h"
#include "platform/posix/native_file.h"

namespace {

std::mutex EventLock;
std::vector<PHANDLER_ROUTINE> Handlers;  // the latest registered is asked first
PHANDLER_ROUTINE StopHandler = nullptr;
bool IgnoreCtrlC = false;
int EventPipe[2] = {-1, -1};

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // The pipe never fills in practice; a lost event when it does is the lesser harm.
  ssize_t ignored = write(EventPipe[1], &number, 1);
  (void)ignored;
  errno = saved;
}

void Catch(int signal, bool catching) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = catching ? OnSignal : SIG_DFL;
  sigaction(signal, &action, nullptr);
}

DWORD EventOf(int signal) {
  switch (signal) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGHUP:
      return CTRL_CLOSE_EVENT;
    default:
      return CTRL_SHUTDOWN_EVENT;
  }
}

// Ends the process as the signal's default action does.
[[noreturn]] void DefaultAction(int signal) {
  Catch(signal, false);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  kill(getpid(), signal);
  // Should the signal not end us (it was blocked elsewhere), end the same way a shell would see.
  _exit(128 + signal);
}

void Deliver(int signal) {
  std::vector<PHANDLER_ROUTINE> routines;
  {
    std::lock_guard<std::mutex> lock(EventLock);
    if (signal == SIGINT && IgnoreCtrlC) return;
    if (signal == SIGTERM && StopHandler != nullptr) {
      routines.push_back(StopHandler);
    } else {
      routines.assign(Handlers.rbegin(), Handlers.rend());
    }
  }
  for (PHANDLER_ROUTINE routine : routines) {
    if (routine(EventOf(signal))) return;
  }
  DefaultAction(signal);
}

void Dispatch() {
  while (true) {
    unsigned char number = 0;
    const ssize_t got = read(EventPipe[0], &number, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    const int signal = number;
    // Each event gets a thread of its own, as a console event does; the handler may wait long.
    try {
      std::thread(Deliver, signal).detach();
    } catch (...) {
      Deliver(signal);
    }
  }
}

// The pipe and its reader exist from the first catching on.
void StartDispatcher() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (pipe2(EventPipe, O_CLOEXEC) != 0) return;
    fcntl(EventPipe[1], F_SETFL, fcntl(EventPipe[1], F_GETFL) | O_NONBLOCK);
    std::thread(Dispatch).detach();
  });
}

// Which signals are caught follows who listens; call with EventLock held.
void UpdateSignals() {
  StartDispatcher();
  const bool consoleEvents = !Handlers.empty() || IgnoreCtrlC;
  Catch(SIGINT, consoleEvents);
  Catch(SIGHUP, !Handlers.empty());
  Catch(SIGTERM, StopHandler != nullptr || !Handlers.empty());
}

}  // namespace

namespace posix {

void InstallStopSignals(PHANDLER_ROUTINE stop) {
  signal(SIGPIPE, SIG_IGN);
  std::lock_guard<std::mutex> lock(EventLock);
  StopHandler = stop;
  UpdateSignals();
}

}  // namespace posix

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  std::lock_guard<std::mutex> lock(EventLock);
  if (routine == nullptr) {
    IgnoreCtrlC = add != FALSE;
  } else if (add) {
    Handlers.push_back(routine);
  } else {
    bool found = false;
    for (auto it = Handlers.end(); it != Handlers.begin();) {
      --it;
      if (*it == routine) {
        Handlers.erase(it);
        found = true;
        break;
      }
    }
    if (!found) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  UpdateSignals();
  return TRUE;
}

HANDLE GetStdHandle(DWORD which) {
  int descriptor;
  if (which == STD_INPUT_HANDLE) {
    descriptor = 0;
  } else if (which == STD_OUTPUT_HANDLE) {
    descriptor = 1;
  } else if (which == STD_ERROR_HANDLE) {
    descriptor = 2;
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  static std::mutex lock;
  static HANDLE handles[3] = {};
  std::lock_guard<std::mutex> guard(lock);
  // A closed standard handle comes back as a fresh one on the same descriptor.
  if (handles[descriptor] == nullptr || posix::LookupHandle(handles[descriptor]) == nullptr) {
    handles[descriptor] = posix::NewHandle(std::make_unique<posix::HostFile>(descriptor, false));
  }
  return handles[descriptor];
}

DWORD GetFileType(HANDLE file) {
  posix::HandleObject* object = posix::LookupHandle(file);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  posix::HostFile* host = dynamic_cast<posix::HostFile*>(object);
  if (host == nullptr) return FILE_TYPE_DISK;  // volumes and the files on them
  struct stat info {};
  if (fstat(host->Descriptor(), &info) != 0) {
    SetLastError(posix::HostFileError(errno));
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(info.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
  posix::HostFile* host = posix::HandleAs<posix::HostFile>(console);
  if (host == nullptr || !isatty(host->Descriptor())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (mode) *mode = 0x0007;  // processed, line and echo input
  return TRUE;
}
