// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the saver's end-to-end tests: an X server of the test's own, the saver as a process,
// and screenshots read back as pixels.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fat_checks.h"

namespace savere2e {

using fatcheck::Quote;
using fatcheck::Shell;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool WaitFor(const std::function<bool()>& condition, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// An X server for one test, started and ended by it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const std::string fd = std::to_string(ready[1]);
      // -noreset: a server that resets when its last client leaves writes its number again to the
      // closed pipe and dies of it, before the program under test has connected.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    // The server writes the number and its line end in two writes and dies if the pipe is closed in
    // between, so the whole line is read before the pipe is closed.
    std::string number;
    char part[16];
    ssize_t got = 0;
    while (number.find('\n') == std::string::npos && (got = read(ready[0], part, sizeof part)) != 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      number.append(part, static_cast<size_t>(got));
    }
    close(ready[0]);
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The saver as a user's desktop starts it, with its own settings folder and drives.
class SaverProcess {
 public:
  SaverProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
    pid_ = fork();
    if (pid_ == 0) {
      for (const std::string& entry : environment) putenv(const_cast<char*>(strdup(entry.c_str())));
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~SaverProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits up to the given seconds; true when the process exited with status 0.
  bool EndsWithin(int seconds) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!ended) return false;
    exited_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  void Signal(int number) { kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

struct Picture {
  int Width = 0;
  int Height = 0;
  std::string Rgb;  // 3 bytes a pixel
  uint32_t At(int x, int y) const {
    const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(Width) + static_cast<size_t>(x)) * 3;
    return static_cast<uint32_t>(static_cast<unsigned char>(Rgb[at]) << 16 |
                                 static_cast<unsigned char>(Rgb[at + 1]) << 8 |
                                 static_cast<unsigned char>(Rgb[at + 2]));
  }
};

// A screenshot by ImageMagick, kept as a PNG for a person to look at.
inline Picture Screenshot(const std::string& display, const std::string& window, const std::string& png) {
  Picture picture;
  if (Shell("import -display " + display + " -window " + window + " " + Quote(png)).Status != 0) return picture;
  const fatcheck::CommandResult size = Shell("identify -format '%w %h' " + Quote(png));
  std::istringstream(size.Output) >> picture.Width >> picture.Height;
  picture.Rgb = Shell("convert " + Quote(png) + " -depth 8 rgb:- 2>/dev/null").Output;
  // VANTRELO_SCREENSHOTS=DIR keeps the pictures for a person to look at.
  if (const char* keep = getenv("VANTRELO_SCREENSHOTS")) Shell("cp " + Quote(png) + " " + Quote(keep));
  if (picture.Rgb.size() != static_cast<size_t>(picture.Width) * static_cast<size_t>(picture.Height) * 3)
    picture.Width = picture.Height = 0;
  return picture;
}

// A window found by its name, with its size.
struct FoundWindow {
  std::string Id;  // empty: none showed in time
  int Width = 0;
  int Height = 0;
};

inline FoundWindow WaitForWindow(const std::string& display, const std::string& name, int seconds) {
  const std::string xdotool = "DISPLAY=" + display + " xdotool ";
  FoundWindow window;
  WaitFor(
      [&] {
        // Only a window id counts: xdotool's complaints come on the same output.
        window.Id = Shell(xdotool + "search --name " + Quote(name)).Output;
        if (!window.Id.empty() && !isdigit(static_cast<unsigned char>(window.Id[0]))) window.Id.clear();
        return !window.Id.empty();
      },
      seconds);
  window.Id = window.Id.substr(0, window.Id.find('\n'));
  if (window.Id.empty()) return window;
  const std::string geometry = Shell(xdotool + "getwindowgeometry " + window.Id).Output;
  const size_t at = geometry.find("Geometry: ");
  if (at == std::string::npos || sscanf(geometry.c_str() + at, "Geometry: %dx%d", &window.Width, &window.Height) != 2)
    window.Id.clear();
  return window;
}

// Clicks the point (x, y) in dialog units of a dialog that is unitsWide x unitsHigh units large.
inline void ClickInDialog(const std::string& display, const FoundWindow& window, int x, int y, int unitsWide,
                          int unitsHigh) {
  Shell("DISPLAY=" + display + " xdotool mousemove --window " + window.Id + " " +
        std::to_string(x * window.Width / unitsWide) + " " + std::to_string(y * window.Height / unitsHigh) +
        " click 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace savere2e
