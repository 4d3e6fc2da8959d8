// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/overlay_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/win_api.h"

namespace posix {

namespace {

// Sends writes to a temporary file and answers reads from either that file or the device below,
// sector by sector. Data sits in the file at its device offset, so the only bookkeeping is a
// bitmap of the sectors the file holds whole. WriteAt fills the file and then sets bits; ReadAt
// consults the bits to pick the side. A bit must never be set before the file has the complete
// sector.
constexpr uint64_t SectorBytes = 512;
// Each block costs 512 bytes of bitmap, and blocks exist only for areas that were written.
constexpr uint64_t SectorsPerBlock = 4096;  // the written-sector map is kept in blocks of 2 MiB

class OverlayDevice : public BlockDevice {
 public:
  // The base is initialised before the members, so below->Size() is read before below is moved
  // from.
  OverlayDevice(std::shared_ptr<BlockDevice> below, int file)
      : BlockDevice(below->Size(), false), below_(std::move(below)), file_(file) {}
  ~OverlayDevice() override { close(file_); }

 protected:
  // For example, 1000 bytes at offset 1000 with only sector 1 written: 24 bytes up to 1024 come
  // from the file, then 976 from below in one read.
  uint32_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    auto* out = static_cast<uint8_t*>(buffer);
    // Runs of sectors from one side at a time.
    while (length > 0) {
      const uint64_t sector = offset / SectorBytes;
      const bool mine = Written(sector);
      uint64_t end = (sector + 1) * SectorBytes;
      while (end < offset + length && Written(end / SectorBytes) == mine) end += SectorBytes;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(end, offset + length) - offset);
      const uint32_t error = mine ? ReadFile(offset, out, piece) : below_->Read(offset, out, piece);
      if (error != 0) return error;
      offset += piece;
      out += piece;
      length -= piece;
    }
    return 0;
  }

  uint32_t WriteAt(uint64_t offset, const void* buffer, size_t length) override {
    if (length == 0) return 0;
    // A sector written in part takes the rest of its bytes from below first.
    const uint64_t first = offset / SectorBytes;
    const uint64_t last = (offset + length - 1) / SectorBytes;
    // A set bit makes ReadAt take the whole sector from the file, so bytes around the payload must
    // be there too. Writing 100 bytes at 700 first copies 512 to 1023, then overwrites 700 to 799.
    // Only the end sectors can be partial; those between are fully covered.
    for (const uint64_t sector : {first, last}) {
      if (Written(sector)) continue;
      std::vector<uint8_t> whole(SectorBytes);
      const uint64_t start = sector * SectorBytes;
      // The device may end inside its last sector, so the copy stops at the device's end.
      const size_t available = static_cast<size_t>(std::min<uint64_t>(SectorBytes, Size() - start));
      if (const uint32_t error = below_->Read(start, whole.data(), available)) return error;
      if (const uint32_t error = WriteFile(start, whole.data(), available)) return error;
      // The copy equals what is below, so marking it now changes no read. When first and last are
      // the same sector, the mark also makes the second pass skip it.
      Mark(sector);
    }
    if (const uint32_t error = WriteFile(offset, buffer, length)) return error;
    // Marked only after the whole write succeeded; on failure the sectors in between still read
    // from below.
    for (uint64_t sector = first; sector <= last; ++sector) Mark(sector);
    return 0;
  }

  // Nothing of a dry run needs to outlive the process.
  uint32_t FlushAll() override { return 0; }

 private:
  // Uses find, so that asking about an untouched area adds no block to the map.
  bool Written(uint64_t sector) const {
    const auto block = written_.find(sector / SectorsPerBlock);
    return block != written_.end() && block->second.test(sector % SectorsPerBlock);
  }
  void Mark(uint64_t sector) { written_[sector / SectorsPerBlock].set(sector % SectorsPerBlock); }

  // pread may return less than asked, hence the loop. End of file counts as a fault, since callers
  // ask only for sectors the file holds.
  uint32_t ReadFile(uint64_t offset, void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      const ssize_t got = pread(file_, out, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return ERROR_READ_FAULT;
      out += got;
      offset += static_cast<uint64_t>(got);
      length -= static_cast<size_t>(got);
    }
    return 0;
  }
  uint32_t WriteFile(uint64_t offset, const void* buffer, size_t length) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
      const ssize_t put = pwrite(file_, in, length, static_cast<off_t>(offset));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
      in += put;
      offset += static_cast<uint64_t>(put);
      length -= static_cast<size_t>(put);
    }
    return 0;
  }

  std::shared_ptr<BlockDevice> below_;
  int file_;
  std::unordered_map<uint64_t, std::bitset<SectorsPerBlock>> written_;
};

}  // namespace

std::shared_ptr<BlockDevice> MakeOverlayDevice(std::shared_ptr<BlockDevice> below, std::string* error) {
  const char* folder = getenv("TMPDIR");
  std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/vantrelo-dry-run-XXXXXX";
  // mkostemp replaces the X's in place, so pattern then holds the real name that unlink needs.
  const int file = mkostemp(pattern.data(), O_CLOEXEC);
  if (file < 0) {
    *error = "cannot make the dry run's temporary file in " + pattern.substr(0, pattern.rfind('/')) + ": " +
             std::strerror(errno);
    return nullptr;
  }
  unlink(pattern.c_str());
  return std::make_shared<OverlayDevice>(std::move(below), file);
}

}  // namespace posix
