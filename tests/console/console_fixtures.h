// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the console tests: temporary folders, captured console output, child programs.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace consoletest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return Path_; }
  std::string operator/(const std::string& name) const { return Path_ + "/" + name; }

 private:
  std::string Path_;
};

// Sends what ConsoleLogLine prints to a temporary file while it lives.
class CapturedConsole {
 public:
  CapturedConsole();
  ~CapturedConsole();
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  std::string Text() const;

 private:
  FILE* File_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

struct ProgramResult {
  int ExitCode = -1;   // -1 when it did not exit normally
  int Signal = 0;      // the signal that ended it, 0 when it exited
  std::string Output;  // standard output and standard error together
};

struct ProgramOptions {
  std::vector<std::string> Environment;  // NAME=VALUE additions
  std::vector<std::string> Unset;        // names removed from the environment
  std::string WorkingDirectory;          // empty: the test's own
  std::string Input;                     // written to the program's standard input, then closed
  bool TerminalInput = false;            // standard input is a pseudo-terminal instead
  std::string ErrorFile;                 // standard error goes to this file instead of the output
  int TimeoutSeconds = 120;              // killed after this; the result then says Signal SIGKILL
};

// Runs a program to its end and collects its output.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// A run with standard error kept apart: Result.Output holds standard output only.
struct SeparatedResult {
  ProgramResult Result;
  std::string Errors;
};
// Runs a program with its standard error written to errorFile, and reads that file back.
SeparatedResult RunSeparated(const std::vector<std::string>& argv, ProgramOptions options,
                             const std::string& errorFile);

// A child process that keeps running until the object ends (then killed and reaped).
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  pid_t Pid() const { return Pid_; }
  // Waits until the program's output holds the text; false after the timeout.
  bool WaitForOutput(const std::string& text, int timeoutSeconds);
  // Sends a signal and waits for the end; the result holds all output.
  ProgramResult SignalAndWait(int signal, int timeoutSeconds);
  ProgramResult Wait(int timeoutSeconds);

 private:
  pid_t Pid_ = -1;
  int OutputFd_ = -1;
  std::string Output_;
  bool Done_ = false;
  ProgramResult Result_;
  void ReadAvailable(int waitMs);
};

// A copy of a small sleeping program under the given file name, running for a while; it ends
// when the object does. The process list shows it under that name.
class NamedSleeper {
 public:
  NamedSleeper(const TempDir& dir, const std::string& name, const ProgramOptions& options = {});
  pid_t Pid() const { return Program_->Pid(); }

 private:
  std::unique_ptr<RunningProgram> Program_;
};

}  // namespace consoletest
