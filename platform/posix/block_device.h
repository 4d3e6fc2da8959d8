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
  // Once set, no write reaches the storage again (a damaged volume is never written).
  void MakeReadOnly() { readOnly_ = true; }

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

 protected:
  BlockDevice(uint64_t size, bool readOnly) : size_(size), readOnly_(readOnly) {}
  virtual uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) = 0;
  virtual uint32_t WriteAt(uint64_t offset, const void* buffer, size_t length) = 0;
  virtual uint32_t FlushAll() = 0;

 private:
  uint64_t size_;
  bool readOnly_;
  WriteHook hook_;
  uint64_t writes_ = 0;
};

// A host file or block device, owned (closed on destruction). offset/size select a window of it,
// e.g. one partition; the advisory lock, if any, stays with the shared FileHandle.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

std::shared_ptr<BlockDevice> MakeFileDevice(std::shared_ptr<FileHandle> file, uint64_t offset, uint64_t size,
                                            bool readOnly);

// A device over bytes in memory (fuzzing, tests). Writes change the vector.
std::shared_ptr<BlockDevice> MakeMemoryDevice(std::shared_ptr<std::vector<uint8_t>> bytes, uint64_t offset,
                                              uint64_t size, bool readOnly);

}  // namespace posix
