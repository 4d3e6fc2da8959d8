// SPDX-License-Identifier: GPL-2.0-or-later
#include "console/progress_line.h"

#include <chrono>
#include <cstdio>

#include "engine/report.h"
#include "engine/text.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// Keeps a status line on standard error while the engine works and prints a summary when a volume
// ends. The listener methods store the engine's figures in atomics; Run, on its own thread, wakes
// about every 100 ms and draws what Compose makes of them. Lock_ covers the line and the plain
// fields, and stays held between BeforeLine and AfterLine while other text is printed. Ending_ has
// its own WakeLock_, through which Stop ends the thread.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Drops fractions of a second: 3725000 ms gives "1:02:05" and 65000 ms gives "1:05".
std::string Duration(int64_t ms) {
  const int64_t seconds = ms / 1000;
  char text[32];
  if (seconds >= 3600) {
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
             static_cast<long long>(seconds % 60));
  }
  return text;
}

size_t TerminalWidth() {
#ifndef _WIN32
  winsize size{};
  // A width of 0 or 1 is refused as well, since Run subtracts one column from the result.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
#endif
  return 80;
}

// Cuts at a character boundary of UTF-8 text.
std::string Cut(const std::string& text, size_t width) {
  size_t characters = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. Cutting "aéb" to 2
    // stops at the b and returns three bytes, "aé".
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters++ == width) return text.substr(0, at);
  }
  return text;
}

}  // namespace

ProgressLine::ProgressLine(bool terminal, const VolumeRecorder* records) : Terminal_(terminal), Records_(records) {}

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Start() {
  if (!Thread_.joinable()) Thread_ = std::thread([this] { Run(); });
}

void ProgressLine::Stop() {
  if (!Thread_.joinable()) return;
  {
    // Setting the flag under the lock keeps it from slipping in between Run's check and its wait,
    // where the notification would be lost until the timeout.
    std::lock_guard<std::mutex> guard(WakeLock_);
    Ending_ = true;
  }
  Wake_.notify_all();
  Thread_.join();
  // Taken only after the join: Run locks Lock_ to draw, so holding it while joining could
  // deadlock.
  std::lock_guard<std::mutex> guard(Lock_);
  Erase();
}

void ProgressLine::OnStatus(DefragState* state) {
  const int64_t now = NowMs();
  std::string lineAfter;
  {
    std::lock_guard<std::mutex> guard(Lock_);
    // A volume begins at step 1, or at whatever step arrives while none is in progress. Other
    // steps restart only the step's clock and work counts.
    if (state->CurrentStep == 1 || !Shown_) {
      Drive_ = NarrowText(state->MountPoint);
      VolumeStartMs_ = now;
      Moved_.store(0);
    }
    StepStartMs_ = now;
    Step_.store(state->CurrentStep);
    Done_.store(0);
    Total_.store(0);
    Shown_ = state->CurrentStep != 7;
    // Step 7 ends the volume. The last record has to be this volume's by now, so the recorder must
    // have been told first.
    if (!Shown_ && Records_ != nullptr && !Records_->Records().empty()) {
      lineAfter = BeforeAfterLine(Records_->Records().back());
    }
  }
  if (!lineAfter.empty()) {
    std::lock_guard<std::mutex> guard(Lock_);
    // Removes a line still standing, or the summary would be written into it. If the drawing
    // thread erased it between the two locks, this does nothing.
    Erase();
    fprintf(stderr, "%s\n", lineAfter.c_str());
    fflush(stderr);
  }
}

void ProgressLine::OnMove(ItemRecord*, uint64_t clusters, uint64_t, uint64_t, uint64_t) { Moved_ += clusters; }

void ProgressLine::OnAnalysis(DefragState* state, ItemRecord*) {
  Files_.store(state->FilesAnalyzed);
  Directories_.store(state->DirectoriesAnalyzed);
}

void ProgressLine::OnPaint(DefragState* state, uint64_t, uint64_t, MapColor) {
  // The engine's figures are read here, on its own thread; the drawing thread sees only copies.
  Done_.store(state->StepWorkDone);
  Total_.store(state->StepWorkTotal);
}

// Leaves Lock_ locked for AfterLine to release on the same thread. Code between the two must not
// call a method that takes Lock_, because the mutex is not recursive.
void ProgressLine::BeforeLine() {
  Lock_.lock();
  Erase();
}

void ProgressLine::AfterLine() { Lock_.unlock(); }

void ProgressLine::Erase() {
  if (!Drawn_) return;
  fputs(Terminal_ ? "\r\x1b[K" : "\n", stderr);
  fflush(stderr);
  Drawn_ = false;
  LastDrawn_.clear();
}

std::string ProgressLine::Compose() {
  const int64_t now = NowMs();
  const int32_t step = Step_.load();
  const char* stepText = StepLine(step);
  std::string line = Drive_ + " " + (stepText ? stepText : "");
  char part[160];
  if (step == 1) {
    snprintf(part, sizeof part, " | %llu files, %llu directories", static_cast<unsigned long long>(Files_.load()),
             static_cast<unsigned long long>(Directories_.load()));
    line += part;
  } else {
    const uint64_t total = Total_.load();
    const uint64_t done = Done_.load();
    if (total != 0) {
      // Done_ and Total_ are stored separately, so a draw between the two stores can see a
      // mismatched pair; the cap holds the share at 100%.
      const double share = done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
      snprintf(part, sizeof part, " %.1f%%", share * 100.0);
      line += part;
    }
    snprintf(part, sizeof part, " | %llu clusters moved", static_cast<unsigned long long>(Moved_.load()));
    line += part;
  }
  line += " | " + Duration(now - VolumeStartMs_) + " elapsed";
  const uint64_t total = Total_.load();
  const uint64_t done = Done_.load();
  // Besides hiding an estimate that means nothing, these tests prevent a division by zero and an
  // unsigned total - done that wraps.
  if (step != 1 && total != 0 && done != 0 && done < total) {
    const double stepMs = static_cast<double>(now - StepStartMs_);
    // Assumes the rest goes at the pace so far: 25 of 100 done after 10000 ms leaves 10000 * 75 /
    // 25 = 30000 ms, shown as 0:30.
    const double left = stepMs * static_cast<double>(total - done) / static_cast<double>(done);
    line += ", " + Duration(static_cast<int64_t>(left)) + " left in the step";
  }
  return line;
}

// WakeLock_ is held except during the wait, and Lock_ is taken inside it; taking them in the
// opposite order elsewhere could deadlock.
void ProgressLine::Run() {
  std::unique_lock<std::mutex> wake(WakeLock_);
  while (!Ending_) {
    Wake_.wait_for(wake, std::chrono::milliseconds(100));
    if (Ending_) break;
    std::lock_guard<std::mutex> guard(Lock_);
    if (!Shown_) {
      Erase();
      continue;
    }
    // One column stays free so that a full line does not wrap, which would defeat redrawing in
    // place.
    const std::string line = Terminal_ ? Cut(Compose(), TerminalWidth() - 1) : Compose();
    // On a terminal an unchanged line is skipped only while it still stands, so it returns after
    // an Erase. On a pipe the text alone decides.
    if (line == LastDrawn_ && (Drawn_ || !Terminal_)) continue;
    // On a terminal the line is drawn over itself; for a wrapper reading a pipe, one line per change.
    fputs(Terminal_ ? ("\r" + line + "\x1b[K").c_str() : (line + "\n").c_str(), stderr);
    fflush(stderr);
    Drawn_ = Terminal_;
    LastDrawn_ = line;
  }
}

std::string BeforeAfterLine(const VolumeRecord& record) {
  const VolumeFigures& b = record.Before;
  const VolumeFigures& a = record.After;
  return FormatText(MessageLimit,
                    "%s fragmented items %llu -> %llu, gaps %llu -> %llu, largest gap %llu -> %llu clusters, %llu "
                    "clusters moved, %.1f s%s",
                    record.MountPoint.c_str(), static_cast<unsigned long long>(b.FragmentedItems),
                    static_cast<unsigned long long>(a.FragmentedItems), static_cast<unsigned long long>(b.Gaps),
                    static_cast<unsigned long long>(a.Gaps), static_cast<unsigned long long>(b.LargestGap),
                    static_cast<unsigned long long>(a.LargestGap),
                    static_cast<unsigned long long>(record.ClustersMoved), record.Seconds,
                    record.Stopped ? " (stopped)" : "");
}
