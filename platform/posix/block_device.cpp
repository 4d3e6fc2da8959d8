// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/block_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win_api.h"

namespace posix {

namespace {

// Serves reads and writes of a byte window over an open host file or a vector in memory. The
// public Read and Write check the window first and then call the device's ReadAt or WriteAt, which
// add the window's offset and rely on that check. InRange compares offset with size before it
// subtracts, so huge values cannot wrap. File devices share one FileHandle, which owns the
// descriptor and stamps the file's size and times around each write of ours, so that
// ChangedElsewhere can tell foreign changes from our own.
bool InRange(uint64_t offset, size_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// writing only picks the fallback: EIO, for example, becomes ERROR_WRITE_FAULT or
// ERROR_READ_FAULT.
uint32_t ErrnoToError(int error, bool writing) {
  switch (error) {
    case EROFS:
    case EPERM:
      return ERROR_WRITE_PROTECT;
    case EACCES:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return writing ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
  }
}

class FileDevice : public BlockDevice {
 public:
  FileDevice(std::shared_ptr<FileHandle> file, uint64_t offset, uint64_t size, bool readOnly)
      : BlockDevice(size, readOnly), file_(std::move(file)), offset_(offset) {}

 protected:
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      // pread may return fewer bytes than asked, so the loop goes on from where it stopped. It
      // takes its position as an argument, so devices sharing the descriptor do not move each
      // other's file position.
      const ssize_t got = pread(file_->Fd(), out, length, static_cast<off_t>(offset_ + offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return ErrnoToError(errno, false);
      }
      if (got == 0) return ERROR_HANDLE_EOF;  // the file shrank under us
      out += got;
      offset += static_cast<uint64_t>(got);
      length -= static_cast<size_t>(got);
    }
    return 0;
  }

  uint32_t WriteAt(uint64_t offset, const void* buffer, size_t length) override {
    const auto* in = static_cast<const uint8_t*>(buffer);
    // Must come before the first pwrite: our own write changes the file's times and would hide a
    // foreign change made earlier.
    file_->BeforeOwnWrite();
    while (length > 0) {
      const ssize_t put = pwrite(file_->Fd(), in, length, static_cast<off_t>(offset_ + offset));
      if (put < 0) {
        if (errno == EINTR) continue;
        return ErrnoToError(errno, true);
      }
      // Stamped after each partial write, so bytes already written count as ours even if a later
      // pwrite fails.
      file_->AfterOwnWrite();
      in += put;
      offset += static_cast<uint64_t>(put);
      length -= static_cast<size_t>(put);
    }
    return 0;
  }

  std::string ChangedElsewhere() const override { return file_->ChangedElsewhere(); }

  uint32_t FlushAll() override { return fsync(file_->Fd()) == 0 ? 0 : ErrnoToError(errno, true); }

 private:
  std::shared_ptr<FileHandle> file_;
  uint64_t offset_;
};

class MemoryDevice : public BlockDevice {
 public:
  MemoryDevice(std::shared_ptr<std::vector<uint8_t>> bytes, uint64_t offset, uint64_t size, bool readOnly)
      : BlockDevice(size, readOnly), bytes_(std::move(bytes)), offset_(offset) {}

 protected:
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    // memcpy must not be given a null pointer even for zero bytes, and an empty vector's data()
    // may be null.
    if (length) std::memcpy(buffer, bytes_->data() + offset_ + offset, length);
    return 0;
  }
  uint32_t WriteAt(uint64_t offset, const void* buffer, size_t length) override {
    if (length) std::memcpy(bytes_->data() + offset_ + offset, buffer, length);
    return 0;
  }
  uint32_t FlushAll() override { return 0; }

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  uint64_t offset_;
};

}  // namespace

uint32_t BlockDevice::Read(uint64_t offset, void* buffer, size_t length) {
  // A zero-length read exactly at the end passes; refused reads are not counted.
  if (!InRange(offset, length, size_)) return ERROR_HANDLE_EOF;
  ++reads_;
  bytesRead_ += length;
  return ReadAt(offset, buffer, length);
}

uint32_t BlockDevice::Write(uint64_t offset, const void* buffer, size_t length) {
  if (readOnly_) return ERROR_WRITE_PROTECT;
  if (!InRange(offset, length, size_)) return ERROR_SECTOR_NOT_FOUND;
  // The number is taken before the hook runs, so a write that the hook or the storage fails still
  // uses one up.
  const uint64_t number = ++writes_;
  if (hook_) {
    if (const uint32_t error = hook_(number, offset, length, false)) return error;
  }
  const uint32_t error = WriteAt(offset, buffer, length);
  if (error == 0 && hook_) hook_(number, offset, length, true);
  return error;
}

uint32_t BlockDevice::Flush() {
  if (readOnly_) return 0;
  return FlushAll();
}

FileHandle::FileHandle(int fd) : fd_(fd), stamp_(StampOf(fd)) {}

FileHandle::Stamp FileHandle::StampOf(int fd) {
  Stamp stamp;
  struct stat st {};
  // Known stays false for a bad descriptor or anything but a regular file, and no comparison is
  // then made.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return stamp;
  stamp.Known = true;
  stamp.Size = static_cast<int64_t>(st.st_size);
  stamp.ModifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ChangedNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

void FileHandle::BeforeOwnWrite() {
  // Only the first foreign change is kept. It has to be saved here because AfterOwnWrite replaces
  // the stamp that reveals it.
  if (stamp_.Known && changed_.empty()) changed_ = Compare();
}

void FileHandle::AfterOwnWrite() {
  if (stamp_.Known) stamp_ = StampOf(fd_);
}

std::string FileHandle::ChangedElsewhere() const { return changed_.empty() ? Compare() : changed_; }

std::string FileHandle::Compare() const {
  if (!stamp_.Known) return std::string();
  const Stamp now = StampOf(fd_);
  if (!now.Known) return "the image file can no longer be examined";
  // Size is tested before the times because a resize changes those too, and this message says
  // more.
  if (now.Size != stamp_.Size)
    return "the image file changed size from " + std::to_string(stamp_.Size) + " to " + std::to_string(now.Size) +
           " bytes during the run (another program truncated or extended it)";
  if (now.ModifiedNs != stamp_.ModifiedNs || now.ChangedNs != stamp_.ChangedNs)
    return "another program wrote to the image file during the run";
  return std::string();
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) close(fd_);
}

std::shared_ptr<BlockDevice> MakeFileDevice(std::shared_ptr<FileHandle> file, uint64_t offset, uint64_t size,
                                            bool readOnly) {
  return std::make_shared<FileDevice>(std::move(file), offset, size, readOnly);
}

std::shared_ptr<BlockDevice> MakeMemoryDevice(std::shared_ptr<std::vector<uint8_t>> bytes, uint64_t offset,
                                              uint64_t size, bool readOnly) {
  // Clamps the window to the vector, offset first so that the subtraction below cannot wrap. With
  // 100 bytes, offset 90 and size 20 give 10 bytes; offset 150 becomes 100 with size 0. The window
  // is not checked against the vector again, so the vector must not shrink while the device is in
  // use.
  if (offset > bytes->size()) offset = bytes->size();
  if (size > bytes->size() - offset) size = bytes->size() - offset;
  return std::make_shared<MemoryDevice>(std::move(bytes), offset, size, readOnly);
}

}  // namespace posix
