// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/console/console_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "console/console_log.h"

// Runs child programs for the tests and collects what they print, next to small helpers for files
// and captured console output. RunningProgram prepares arguments, environment and descriptors,
// then forks; the child only connects them and calls execve. The parent gathers output through
// ReadAvailable, which both WaitForOutput and Wait call in a loop, so text accumulates in one
// string across calls. RunProgram, RunSeparated and NamedSleeper are built on that class, and
// setup that fails in the parent throws.
extern char** environ;

namespace consoletest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vantrelo-console-XXXXXX";
  // mkdtemp replaces the trailing X characters in place, so afterwards the pattern holds the real
  // folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  Path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code does not throw for a file system error, which would end the
  // process if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(Path_, ignored);
}

CapturedConsole::CapturedConsole() : File_(tmpfile()) {
  if (File_ == nullptr) throw std::runtime_error("tmpfile failed");
  SetConsoleOutput(File_);
}

CapturedConsole::~CapturedConsole() {
  // The console is detached before the file is closed, so that no later log line goes to a closed
  // stream.
  SetConsoleOutput(nullptr);
  fclose(File_);
}

// Can be called repeatedly while capturing: it takes the write position as the length, reads from
// the start and returns to the end.
std::string CapturedConsole::Text() const {
  fflush(File_);
  const long end = ftell(File_);
  std::string text(static_cast<size_t>(end), '\0');
  rewind(File_);
  const size_t got = fread(text.data(), 1, text.size(), File_);
  text.resize(got);
  // Later output must append, and a stream needs a repositioning call between a read and the next
  // write.
  fseek(File_, 0, SEEK_END);
  return text;
}

// A file that cannot be opened gives empty text, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &info) == 0;
}

namespace {

// An inherited entry gives way to an addition of the same name: LANG=de in the test's environment
// and LANG=C in the options leave only LANG=C. A name that is both unset and added ends up with
// the added value.
std::vector<std::string> ChildEnvironment(const ProgramOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool drop = false;
    for (const std::string& unset : options.Unset) drop = drop || unset == name;
    for (const std::string& added : options.Environment) drop = drop || added.substr(0, added.find('=')) == name;
    if (!drop) env.push_back(text);
  }
  for (const std::string& added : options.Environment) env.push_back(added);
  return env;
}

// The result points into the given strings and ends with the null that execve expects. The strings
// must stay alive and unchanged while the pointers are in use.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SeparatedResult RunSeparated(const std::vector<std::string>& argv, ProgramOptions options,
                             const std::string& errorFile) {
  options.ErrorFile = errorFile;
  SeparatedResult run;
  run.Result = RunProgram(argv, options);
  run.Errors = ReadFile(errorFile);
  return run;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argvIn, const ProgramOptions& options) {
  // Copies and pointer lists are built before the fork, because allocating memory in the child is
  // not async-signal-safe.
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(env);

  int output[2];
  int input[2] = {-1, -1};
  // Close-on-exec drops the original descriptors in the new program, while the copies made by dup2
  // stay open. Otherwise the child would hold the write end of its own input and never see its
  // end.
  if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int terminal = -1;
  std::string slaveName;
  if (options.TerminalInput) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) throw std::runtime_error("no pty");
    slaveName = ptsname(terminal);
  } else if (pipe2(input, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  Pid_ = fork();
  if (Pid_ < 0) throw std::runtime_error("fork failed");
  if (Pid_ == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals survive execve. The parent ignores SIGPIPE after its
    // first piped child, so later children would inherit that without the reset.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int in = input[0];
    if (options.TerminalInput) {
      // A new session has no controlling terminal, so on Linux the terminal opened next takes that
      // role.
      setsid();
      in = open(slaveName.c_str(), O_RDWR);
    }
    const int error =
        options.ErrorFile.empty() ? output[1] : open(options.ErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 126 means that the setup failed and 127 that execve did. _exit skips the exit
    // handlers and stdio buffers copied from the test process.
    if (in < 0 || error < 0 || dup2(in, 0) < 0 || dup2(output[1], 1) < 0 || dup2(error, 2) < 0) _exit(126);
    if (!options.WorkingDirectory.empty() && chdir(options.WorkingDirectory.c_str()) != 0) _exit(126);
    // There is no search through PATH: the first argument must be a usable path, relative to the
    // working directory if one was set.
    execve(argvPointers[0], argvPointers.data(), envPointers.data());
    _exit(127);
  }
  // With the parent's write end still open, reading would never reach the end of the output.
  close(output[1]);
  OutputFd_ = output[0];
  if (options.TerminalInput) {
    // The master stays open in this process for as long as the child may read.
    static std::vector<int> keptMasters;
    keptMasters.push_back(terminal);
  } else {
    close(input[0]);
    // A child that exits without reading its input then causes a failed write instead of ending
    // the test process. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    if (!options.Input.empty()) {
      ssize_t ignored = write(input[1], options.Input.data(), options.Input.size());
      (void)ignored;
    }
    close(input[1]);
  }
}

RunningProgram::~RunningProgram() {
  // After Wait the child is reaped and its number may belong to another process, so it is not
  // signalled again.
  if (!Done_ && Pid_ > 0) {
    kill(Pid_, SIGKILL);
    waitpid(Pid_, nullptr, 0);
  }
  if (OutputFd_ >= 0) close(OutputFd_);
}

// Waits at most the given time and does at most one read of up to 4096 bytes, so callers loop. End
// of output closes the descriptor and sets it to -1, which they use as the sign to stop.
void RunningProgram::ReadAvailable(int waitMs) {
  if (OutputFd_ < 0) return;
  pollfd p{OutputFd_, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return;
  char buffer[4096];
  const ssize_t got = read(OutputFd_, buffer, sizeof buffer);
  if (got > 0) {
    Output_.append(buffer, static_cast<size_t>(got));
  } else if (got == 0) {
    close(OutputFd_);
    OutputFd_ = -1;
  }
}

// Searches everything gathered so far, so text printed before the call counts and a match may span
// two reads. It also gives up early once the output has ended.
bool RunningProgram::WaitForOutput(const std::string& text, int timeoutSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (Output_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end || OutputFd_ < 0) return Output_.find(text) != std::string::npos;
    ReadAvailable(50);
  }
  return true;
}

ProgramResult RunningProgram::Wait(int timeoutSeconds) {
  // The child can be reaped only once, so later calls return the stored result.
  if (Done_) return Result_;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (true) {
    // Reading while waiting keeps the child from blocking on a full pipe, and the 20 ms poll paces
    // the loop.
    ReadAvailable(20);
    const pid_t done = waitpid(Pid_, &status, WNOHANG);
    if (done == Pid_) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(Pid_, SIGKILL);
      waitpid(Pid_, &status, 0);
      break;
    }
  }
  while (OutputFd_ >= 0) ReadAvailable(200);
  Done_ = true;
  Result_.Output = Output_;
  if (WIFEXITED(status)) Result_.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) Result_.Signal = WTERMSIG(status);
  return Result_;
}

// Meant for a child that Wait has not yet reaped, since the signal goes to the stored process
// number.
ProgramResult RunningProgram::SignalAndWait(int signalNumber, int timeoutSeconds) {
  kill(Pid_, signalNumber);
  return Wait(timeoutSeconds);
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  RunningProgram program(argv, options);
  return program.Wait(options.TimeoutSeconds);
}

NamedSleeper::NamedSleeper(const TempDir& dir, const std::string& name, const ProgramOptions& options) {
  const std::string copy = dir / name;
  std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // The sleeper ends by itself after 60 seconds, even if the object lives longer.
  Program_ = std::make_unique<RunningProgram>(std::vector<std::string>{copy, "60"}, options);
  // The child has its own name once exec has happened: wait until /proc shows it.
  const std::string link = "/proc/" + std::to_string(Program_->Pid()) + "/exe";
  // 1000 looks with pauses of 10 ms give the child about ten seconds. A link that cannot be read
  // yet only costs one look.
  for (int look = 0; look < 1000; ++look) {
    std::error_code error;
    if (std::filesystem::read_symlink(link, error).filename() == name) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the sleeper did not start");
}

}  // namespace consoletest
