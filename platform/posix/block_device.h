// SPDX-License-Identifier: GPL-2.0-or-later
// The one seam through which a volume provider touches its storage. Every read and, above all, every
// write of a provider goes through a BlockDevice, so a fault harness can sit here (stop the process
// right after the k-th write, fail the k-th write) without the volume code knowing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace posix {

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;

  uint64_t Size() const { return size_; }
  bool IsReadOnly() const { return readOnly_; }
  // Once set, no write reaches the storage again (a damaged volume is never written). The first reason
  // given is kept: why the volume stopped being written, for the one line that says so.
  void MakeReadOnly(const std::string& reason = std::string()) {
    readOnly_ = true;
    if (reason_.empty()) reason_ = reason;
  }
  const std::string& ReadOnlyReason() const { return reason_; }

  // 0 or a Windows error code. A read past the end fails with ERROR_HANDLE_EOF and reads nothing.
  uint32_t Read(uint64_t offset, void* buffer, size_t length);
  // ERROR_WRITE_PROTECT on a read-only device; a write past the end fails.
  uint32_t Write(uint64_t offset, const void* buffer, size_t length);
  uint32_t Flush();

  // Called before each write with its running number (from 1) and extent; a nonzero answer fails
  // the write with that error code instead of performing it. Called after a successful write as
  // well (after = true), where its answer is ignored. Meant for fault harnesses in tests.
  using WriteHook = std::function<uint32_t(uint64_t number, uint64_t offset, size_t length, bool after)>;
  void SetWriteHook(WriteHook hook) { hook_ = std::move(hook); }
  uint64_t WritesDone() const { return writes_; }
  // Reads asked for and their bytes, for the benchmarks' figures per move.
  uint64_t ReadsDone() const { return reads_; }
  uint64_t BytesRead() const { return bytesRead_; }

  // Empty while no other program changed the storage since this process last wrote it (or opened it),
  // else why it is thought to have: a writer that takes no lock, or a file cut short under the run.
  virtual std::string ChangedElsewhere() const { return std::string(); }

 protected:
  BlockDevice(uint64_t size, bool readOnly) : size_(size), readOnly_(readOnly) {}
  virtual uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) = 0;
  virtual uint32_t WriteAt(uint64_t offset, const void* buffer, size_t length) = 0;
  virtual uint32_t FlushAll() = 0;

 private:
  uint64_t size_;
  bool readOnly_;
  std::string reason_;
  WriteHook hook_;
  uint64_t writes_ = 0;
  uint64_t reads_ = 0;
  uint64_t bytesRead_ = 0;
};

// A host file or block device, owned (closed on destruction). offset/size select a window of it,
// e.g. one partition; the advisory lock, if any, stays with the shared FileHandle.
class FileHandle {
 public:
  explicit FileHandle(int fd);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Fd() const { return fd_; }

  // For a regular file: its size and change times as this process last left them. Every write of
  // ours is bracketed: a difference found before it is another program's doing (kept), and what the
  // write leaves is noted again after it.
  void BeforeOwnWrite();
  void AfterOwnWrite();
  std::string ChangedElsewhere() const;

 private:
  struct Stamp {
    bool Known = false;
    int64_t Size = 0;
    int64_t ModifiedNs = 0, ChangedNs = 0;
  };
  static Stamp StampOf(int fd);
  std::string Compare() const;
  int fd_;
  Stamp stamp_;
  std::string changed_;  // the first change by another program seen before one of our writes
};

std::shared_ptr<BlockDevice> MakeFileDevice(std::shared_ptr<FileHandle> file, uint64_t offset, uint64_t size,
                                            bool readOnly);

// A device over bytes in memory (fuzzing, tests). Writes change the vector.
std::shared_ptr<BlockDevice> MakeMemoryDevice(std::shared_ptr<std::vector<uint8_t>> bytes, uint64_t offset,
                                              uint64_t size, bool readOnly);

}  // namespace posix
