// SPDX-License-Identifier: GPL-2.0-or-later
// Fault harness and image checks for the FAT move tests.
//
// Faults attach to the BlockDevice write hook, the one seam every write of the provider passes:
// StopAfterWrite ends the process for real right after the k-th write (run it in RunInChild, so the
// test process survives), FailWrite fails the k-th write with an I/O error. LoggingDevice records
// every write and flush in order. The image checks read FAT images with their own few lines or with
// dosfstools and mtools, never with the provider.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/volumes/fat/fat_volume.h"
#include "tests/support/raw_fat.h"

namespace fatfault {

// ---- processes and files -------------------------------------------------------------------

struct CommandResult {
  int Status = -1;  // exit status, -1 when the command did not exit normally
  std::string Output;
};
// Runs a shell command; standard error joins the output unless stdoutOnly.
CommandResult RunCommand(const std::string& command, bool stdoutOnly = false);
std::string Quote(const std::string& text);

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* out);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Writes a copy that keeps the holes of a sparse image (fast for mostly empty images).
bool CopySparse(const std::string& from, const std::string& to);
// Deterministic bytes for file contents.
std::vector<uint8_t> Pattern(uint64_t seed, size_t length);

// ---- building images with dosfstools and mtools ---------------------------------------------

// mkfs.fat -C: a fresh image of kib KiB.
bool MakeFatImage(const std::string& path, int fatBits, uint32_t kib, uint32_t sectorsPerCluster, std::string* error);
// Puts host bytes into the image at an mtools path ("D/S/FILE.BIN"); parents must exist.
bool PutFile(const std::string& image, const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
bool MakeDir(const std::string& image, const std::string& path, std::string* error);
// A file read back with mcopy.
bool ReadBack(const std::string& image, const std::string& path, std::vector<uint8_t>* out);

struct ImageItem {
  std::string Path;  // 8.3 names, "D/S/F.BIN"
  size_t Size = 0;
  bool IsDirectory = false;
  bool Delete = false;  // removed again once every item is in, leaving a hole
};

// The move tests' image: directories, a hole of 8 clusters (512-byte clusters) before F.BIN, and
// G.BIN last, with free clusters behind it.
inline std::vector<ImageItem> StandardItems() {
  return {{"D", 0, true},      {"D/S", 0, true}, {"D/A.BIN", 3000},
          {"D/S/B.BIN", 1500}, {"D/T", 0, true}, {"HOLE.BIN", 4096, false, true},
          {"F.BIN", 4096},     {"G.BIN", 5000}};
}

// The size in KiB of the move tests' image for each FAT type.
inline uint32_t ImageKib(int fatBits) { return fatBits == 32 ? 33300 : fatBits == 16 ? 2600 : 1024; }

// An image built with mkfs.fat and mtools that remembers what its files hold.
class TestImage {
 public:
  bool Build(const std::string& path, int fatBits, uint32_t kib, uint32_t sectorsPerCluster,
             const std::vector<ImageItem>& items, std::string* error);
  const std::string& Path() const { return path_; }
  // The files of `image` (this one or a copy) that cannot be read back or differ from what was put in.
  std::vector<std::string> DifferingFiles(const std::string& image) const;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> Files;

 private:
  std::string path_;
};

// The provider's path of an 8.3 test path: "D/F.BIN" -> L"\\D\\F.BIN".
std::wstring ProviderPath(const std::string& path);

// ---- checking with dosfstools ---------------------------------------------------------------

// The lines of `fsck.fat -n` output that are none of what an interrupted move may leave behind
// (lost clusters, FAT copies that differ where the first is consistent, the dirty flag, a stale
// "..") nor the tool's banner and summary.
std::vector<std::string> UnexpectedFsckLines(const std::string& output);

// ---- the provider under test, opened through a recording device ------------------------------

struct DeviceEvent {
  bool IsFlush = false;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  uint64_t UnchangedSectors = 0;  // 512-byte pieces of the write that already held those bytes
  std::vector<uint8_t> Bytes;     // what was written, when the device keeps it
};

// Forwards to another device and records every write and flush that reaches it.
class LoggingDevice : public posix::BlockDevice {
 public:
  explicit LoggingDevice(std::shared_ptr<posix::BlockDevice> inner);
  std::vector<DeviceEvent> Events;
  uint64_t BytesWritten = 0;
  uint64_t Flushes = 0;
  bool KeepBytes = false;  // record what each write wrote
  // The flush with this number (from 1) fails with FlushError; 0 for none.
  uint64_t FailingFlush = 0;
  uint32_t FlushError = 0;

 protected:
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) override;
  uint32_t WriteAt(uint64_t offset, const void* buffer, size_t length) override;
  uint32_t FlushAll() override;

 private:
  std::shared_ptr<posix::BlockDevice> inner_;
};

struct OpenedImage {
  std::shared_ptr<LoggingDevice> Device;
  std::shared_ptr<posix::fat::FatVolume> Volume;
  std::vector<std::string> Problems;
  std::string Error;
};
// Writes bytes at an offset of a host file.
bool PatchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
// Opens an image file for moves. False when it cannot be opened or mounts read-only.
bool OpenForMoves(const std::string& path, OpenedImage* out);
// The node at a provider path (L"\\D\\F.BIN"); UINT64_MAX when absent.
posix::NodeId NodeAt(const posix::fat::FatVolume& volume, const std::wstring& path);

// ---- faults -----------------------------------------------------------------------------------

inline constexpr int kStoppedStatus = 77;

// The process ends (_exit, so nothing runs on the way out) right after the k-th write is done.
void StopAfterWrite(posix::BlockDevice& device, uint64_t k);
// The k-th write fails with `error` and is not performed.
void FailWrite(posix::BlockDevice& device, uint64_t k, uint32_t error);

struct ChildEnd {
  bool Exited = false;
  int Status = -1;
  std::string Report;  // what the body returned, when it returned
  bool Stopped() const { return Exited && Status == kStoppedStatus; }
};
// Runs body in a forked child that _exits after it; its result travels back through a pipe.
ChildEnd RunInChild(const std::function<std::string()>& body);

}  // namespace fatfault
