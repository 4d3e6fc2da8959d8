// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/fat_fault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace fatfault {

namespace {

// mtools refuses images whose size is no multiple of its idea of a track; the check is irrelevant.
const char* kMtools = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 ";

// The command's output is kept only for a failure, when the caller's error gets the command
// followed by what it printed. On success error stays as it was, and it may be null.
bool RunQuiet(const std::string& command, std::string* error) {
  const CommandResult result = RunCommand(command);
  if (result.Status == 0) return true;
  if (error) *error = command + ": " + result.Output;
  return false;
}

}  // namespace

// The redirection is appended to the end of the command text, so in a pipeline or a list it covers
// only the last command. ReadBack needs stdoutOnly, since a warning on standard error would
// otherwise end up among the file bytes. When popen fails, Status keeps its -1.
CommandResult RunCommand(const std::string& command, bool stdoutOnly) {
  CommandResult result;
  FILE* pipe = popen((command + (stdoutOnly ? " 2>/dev/null" : " 2>&1")).c_str(), "r");
  if (!pipe) return result;
  char buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Output.append(buffer, got);
  // The loop above has read to end of file, so the command is not stuck on a full pipe while
  // pclose waits for it.
  const int status = pclose(pipe);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ScratchDir::ScratchDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array. If it fails,
  // path_ stays empty and the destructor removes nothing.
  char pattern[] = "/tmp/vantrelo-fatmove-XXXXXX";
  if (mkdtemp(pattern)) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) RunCommand("rm -rf " + Quote(path_));
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* out) {
  // Opening at the end makes tellg give the size. The read then starts again from 0, and a file
  // that yields fewer bytes than that sets the stream's fail state, so the result is false.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out->resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out->data()), size);
  return static_cast<bool>(in);
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool CopySparse(const std::string& from, const std::string& to) {
  return RunCommand("cp --sparse=always " + Quote(from) + " " + Quote(to)).Status == 0;
}

// The generator's sequence is fixed by the C++ standard and bytes are taken from the low end by
// shifting, so a seed gives the same contents on any host. A length that is no multiple of 8 cuts
// the last word short: for 1500 bytes, the word at 1496 supplies 4.
std::vector<uint8_t> Pattern(uint64_t seed, size_t length) {
  std::mt19937_64 random(seed);
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; i += 8) {
    const uint64_t word = random();
    for (size_t k = 0; k < 8 && i + k < length; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return bytes;
}

bool MakeFatImage(const std::string& path, int fatBits, uint32_t kib, uint32_t sectorsPerCluster, std::string* error) {
  // mkfs.fat -C refuses to create a file that already exists, so an earlier image goes first. A
  // missing one is no error here.
  unlink(path.c_str());
  return RunQuiet("mkfs.fat -C -F " + std::to_string(fatBits) + " -s " + std::to_string(sectorsPerCluster) + " " +
                      Quote(path) + " " + std::to_string(kib),
                  error);
}

bool PutFile(const std::string& image, const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  // mcopy takes its source from the host, so the bytes pass through a file beside the image, which
  // is removed whether or not the copy worked.
  const std::string host = image + ".put";
  if (!WriteFileBytes(host, bytes)) {
    if (error) *error = "cannot write " + host;
    return false;
  }
  const bool ok = RunQuiet(
      std::string(kMtools) + "mcopy -o -i " + Quote(image) + " " + Quote(host) + " " + Quote("::/" + path), error);
  unlink(host.c_str());
  return ok;
}

bool MakeDir(const std::string& image, const std::string& path, std::string* error) {
  return RunQuiet(std::string(kMtools) + "mmd -i " + Quote(image) + " " + Quote("::/" + path), error);
}

bool ReadBack(const std::string& image, const std::string& path, std::vector<uint8_t>* out) {
  const CommandResult result =
      RunCommand(std::string(kMtools) + "mcopy -n -i " + Quote(image) + " " + Quote("::/" + path) + " -", true);
  if (result.Status != 0) return false;
  out->assign(result.Output.begin(), result.Output.end());
  return true;
}

// Files are written in list order, and deletions wait for a second pass so that a later file
// cannot take the freed clusters. With 512-byte clusters, a deleted file of 4096 bytes thus leaves
// 8 free clusters before its successor. Any failing step ends the build with false, leaving a
// partly filled image.
bool TestImage::Build(const std::string& path, int fatBits, uint32_t kib, uint32_t sectorsPerCluster,
                      const std::vector<ImageItem>& items, std::string* error) {
  path_ = path;
  Files.clear();
  if (!MakeFatImage(path, fatBits, kib, sectorsPerCluster, error)) return false;
  uint64_t seed = 1;
  for (const ImageItem& item : items) {
    if (item.IsDirectory) {
      if (!MakeDir(path, item.Path, error)) return false;
      continue;
    }
    // The seed advances for files only, including those deleted later, so adding a directory to
    // the list leaves the file contents unchanged.
    std::vector<uint8_t> bytes = Pattern(seed++, item.Size);
    if (!PutFile(path, item.Path, bytes, error)) return false;
    if (!item.Delete) Files.push_back({item.Path, std::move(bytes)});
  }
  for (const ImageItem& item : items) {
    if (item.Delete &&
        !RunQuiet(std::string(kMtools) + "mdel -i " + Quote(path) + " " + Quote("::/" + item.Path), error))
      return false;
  }
  return true;
}

// Only the remembered files are compared, so an additional file in the image goes unnoticed. A
// failed read and different bytes are reported alike, by path.
std::vector<std::string> TestImage::DifferingFiles(const std::string& image) const {
  std::vector<std::string> differing;
  for (const auto& [path, bytes] : Files) {
    std::vector<uint8_t> back;
    if (!ReadBack(image, path, &back) || back != bytes) differing.push_back(path);
  }
  return differing;
}

std::wstring ProviderPath(const std::string& path) {
  std::wstring out = L"\\";
  // Each byte becomes one wide character without decoding, which is right for ASCII names only.
  for (char c : path) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return out;
}

std::vector<std::string> UnexpectedFsckLines(const std::string& output) {
  static const std::regex allowed[] = {
      std::regex(R"(fsck\.fat \d.*)"),
      std::regex(R"(Leaving filesystem unchanged\.)"),
      std::regex(R"(.*: \d+ files, \d+/\d+ clusters)"),
      std::regex(R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)\.)"),
      std::regex(R"(FATs differ but appear to be intact\.)"),
      std::regex(R"(  Using first FAT\.)"),
      std::regex(R"(Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.)"),
      std::regex(R"( Automatically removing dirty bit\.)"),
  };
  // The dirty flag lives only in the primary boot sector, so FAT32's backup differs in that byte.
  static const char* const backupLines[] = {
      "There are differences between boot sector and its backup.",
      "This is mostly harmless. Differences: (offset:original/backup)",
      "  65:01/00",
      "  Not automatically fixing this.",
  };
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> unexpected;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    bool ok = false;
    // regex_match has to cover the whole line, so "Reclaimed 3 unused clusters (1536 bytes)."
    // passes, but the same text with something added counts as unexpected.
    for (const std::regex& pattern : allowed) ok = ok || std::regex_match(line, pattern);
    for (const char* text : backupLines) ok = ok || line == text;
    // A stale "..": the folder's path, then the complaint about its second slot.
    if (!ok && i + 1 < lines.size() && lines[i + 1] == "  Invalid '..' entry in the second slot. Fixing.") {
      // The complaint is consumed together with its path line. Standing alone it matches none of
      // the accepted texts and would be reported.
      ++i;
      ok = true;
    }
    if (!ok) unexpected.push_back(line);
  }
  return unexpected;
}

// The base class is initialised before inner_, so the size and read-only state are taken while
// inner still holds the device.
LoggingDevice::LoggingDevice(std::shared_ptr<posix::BlockDevice> inner)
    : BlockDevice(inner->Size(), inner->IsReadOnly()), inner_(std::move(inner)) {}

uint32_t LoggingDevice::ReadAt(uint64_t offset, void* buffer, size_t length) {
  return inner_->Read(offset, buffer, length);
}

uint32_t LoggingDevice::WriteAt(uint64_t offset, const void* buffer, size_t length) {
  // The event is recorded before the write is forwarded, so a write that the inner device fails
  // still appears in Events and in BytesWritten.
  DeviceEvent event{false, offset, length, 0, {}};
  std::vector<uint8_t> before(length);
  // The old contents must be read before they are overwritten. The comparison steps from the start
  // of the write and its last piece may be short: 1300 bytes compare as 512, 512 and 276. If this
  // read fails, UnchangedSectors stays 0.
  if (inner_->Read(offset, before.data(), length) == 0) {
    const auto* now = static_cast<const uint8_t*>(buffer);
    for (size_t at = 0; at < length; at += 512)
      if (std::memcmp(before.data() + at, now + at, std::min<size_t>(512, length - at)) == 0) ++event.UnchangedSectors;
  }
  if (KeepBytes) {
    const auto* now = static_cast<const uint8_t*>(buffer);
    event.Bytes.assign(now, now + length);
  }
  Events.push_back(std::move(event));
  BytesWritten += length;
  return inner_->Write(offset, buffer, length);
}

uint32_t LoggingDevice::FlushAll() {
  Events.push_back({true, 0, 0, 0, {}});
  // The count rises before the comparison, so the first flush is number 1 and a FailingFlush of 0
  // matches none. The failing flush is logged but does not reach the inner device.
  if (++Flushes == FailingFlush) return FlushError;
  return inner_->Flush();
}

bool PatchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Without O_CREAT or O_TRUNC, a missing file is a failure and the bytes outside the patch keep
  // their values.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok =
      pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

bool OpenForMoves(const std::string& path, OpenedImage* out) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    out->Error = "cannot open " + path;
    return false;
  }
  auto file = std::make_shared<posix::FileHandle>(fd);
  struct stat info {};
  fstat(fd, &info);
  out->Device =
      std::make_shared<LoggingDevice>(posix::MakeFileDevice(file, 0, static_cast<uint64_t>(info.st_size), false));
  out->Volume = posix::fat::FatVolume::Open(out->Device, &out->Problems, &out->Error);
  // A volume that opens read-only also gives false, although Device and Volume are then already
  // set.
  return out->Volume && !out->Volume->IsReadOnly();
}

// The comparison is exact, including case and the leading backslash that ProviderPath adds.
posix::NodeId NodeAt(const posix::fat::FatVolume& volume, const std::wstring& path) {
  const auto& nodes = volume.Nodes();
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].Path == path) return i;
  return UINT64_MAX;
}

void StopAfterWrite(posix::BlockDevice& device, uint64_t k) {
  // The hook runs after this function has returned, so k is captured by value. Acting only when
  // after is set means the k-th write has been carried out before the process ends.
  device.SetWriteHook([k](uint64_t number, uint64_t, size_t, bool after) -> uint32_t {
    if (after && number == k) _exit(kStoppedStatus);
    return 0;
  });
}

void FailWrite(posix::BlockDevice& device, uint64_t k, uint32_t error) {
  device.SetWriteHook([k, error](uint64_t number, uint64_t, size_t, bool after) -> uint32_t {
    // The error is returned in the call that precedes the write, and other calls get 0, which lets
    // them proceed.
    return !after && number == k ? error : 0;
  });
}

ChildEnd RunInChild(const std::function<std::string()>& body) {
  ChildEnd end;
  int fds[2];
  if (pipe(fds) != 0) return end;
  // Pending stdio output is written out before the fork; otherwise the child would inherit a copy
  // of it and could print it a second time.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return end;
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string report = body();
    size_t done = 0;
    // write may accept only part of a long report, so the loop continues from the bytes already
    // sent.
    while (done < report.size()) {
      const ssize_t put = write(fds[1], report.data() + done, report.size() - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    // _exit keeps the child from running the exit handlers and static destructors it shares with
    // the test process.
    _exit(0);
  }
  // The parent has to give up its own write end, or the read loop would not see end of file when
  // the child ends.
  close(fds[1]);
  char buffer[4096];
  // The report is drained before waitpid because a child with more to send than the pipe holds
  // would block, and both would wait forever. A child ended by StopAfterWrite sends nothing, so
  // Report is empty and Status is 77.
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    end.Report.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves Exited false and Status -1, so Stopped() does not mistake a
  // crash for the planned stop.
  end.Exited = WIFEXITED(status);
  end.Status = end.Exited ? WEXITSTATUS(status) : -1;
  return end;
}

}  // namespace fatfault
