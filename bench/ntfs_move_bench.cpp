// SPDX-License-Identifier: GPL-2.0-or-later
// Crash-safe moves on a real NTFS image file: one 256 MiB move through the NTFS provider against dd
// copying the same bytes inside the same image with conv=fsync.
#ifdef VANTRELO_HAVE_NTFS
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/volume_provider.h"
#include "platform/posix/volumes/ntfs/ntfs_volume.h"
#include "tests/support/fat_fault.h"

namespace {

constexpr uint64_t kBigBytes = uint64_t(256) << 20;

// A 1 GiB image made with mkntfs holding big.bin, written in one piece through ntfs-3g (so root and
// FUSE), then written out in full as a device is and synced before any timing. The journal of the
// moves goes to the scratch folder.
bool MakeBigImage(const fatfault::ScratchDir& scratch, const std::string& path) {
  const std::string made = fatfault::Quote(scratch.File("made.img")), mnt = fatfault::Quote(scratch.File("mnt"));
  setenv("XDG_STATE_HOME", scratch.File("state").c_str(), 1);
  return fatfault::RunCommand(
             "truncate -s 1G " + made + " && mkntfs -q -F -f -c 4096 " + made + " 2>/dev/null && mkdir " + mnt +
             " && ntfs-3g " + made + " " + mnt + " && dd if=/dev/urandom of=" + mnt +
             "/big.bin bs=1M count=" + std::to_string(kBigBytes >> 20) + " 2>/dev/null && umount " + mnt +
             " && cp --sparse=never " + made + " " + fatfault::Quote(path) + " && sync " + fatfault::Quote(path))
             .Status == 0;
}

struct BigImage {
  fatfault::ScratchDir Scratch;
  const std::string Path = Scratch.File("big.img");
  const bool Ready = MakeBigImage(Scratch, Path);
};

BigImage& Big() {
  static BigImage image;
  return image;
}

struct OpenImage {
  posix::OpenedVolume Opened;
  posix::NodeId Node = 0;
  uint64_t Count = 0;  // big.bin's clusters
};

bool Open(const std::string& path, bool readOnly, OpenImage* out) {
  const int fd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  fstat(fd, &info);
  out->Opened = posix::ntfs::OpenNtfsVolume(
      posix::MakeFileDevice(std::make_shared<posix::FileHandle>(fd), 0, uint64_t(info.st_size), readOnly));
  posix::VolumeProvider* volume = out->Opened.Provider.get();
  if (!volume || volume->Lookup(volume->Root(), L"big.bin", &out->Node) != 0) return false;
  out->Count = kBigBytes / volume->BytesPerCluster();
  return true;
}

// big.bin's first cluster, or -1 when it is not in one piece.
int64_t FirstCluster(posix::VolumeProvider& volume, posix::NodeId node, uint64_t count) {
  std::vector<posix::ExtentRun> runs;
  uint64_t first = 0;
  bool more = false;
  if (volume.Extents(node, 0, 2, &runs, &first, &more) != 0 || runs.size() != 1 || runs[0].NextVcn != count) return -1;
  return runs[0].Lcn;
}

// The first free run of count clusters that does not overlap [avoid, avoid + count), or -1.
int64_t FreeRun(posix::VolumeProvider& volume, uint64_t count, int64_t avoid) {
  const uint64_t total = volume.TotalClusters();
  std::vector<uint8_t> bitmap((total + 7) / 8);
  for (uint64_t start = 0; start < total;) {
    uint64_t n = total - start;
    if (volume.ReadBitmap(start, &n, bitmap.data() + start / 8) != 0 || n == 0) return -1;
    start += n;
  }
  for (uint64_t c = 0, length = 0; c < total; ++c) {
    length = (bitmap[c / 8] >> (c % 8)) & 1 ? 0 : length + 1;
    const int64_t begin = int64_t(c + 1 - length);
    if (length >= count && (begin >= avoid + int64_t(count) || begin + int64_t(count) <= avoid)) return begin;
  }
  return -1;
}

void BM_NtfsMove256MiB(benchmark::State& state) {
  BigImage& big = Big();
  OpenImage image;
  if (!big.Ready || !Open(big.Path, false, &image) || image.Opened.Provider->IsReadOnly()) {
    state.SkipWithError("no writable image");
    return;
  }
  posix::VolumeProvider& volume = *image.Opened.Provider;
  for (auto _ : state) {
    // A free run away from the file: after it, or before it once it has moved to the end.
    const int64_t from = FirstCluster(volume, image.Node, image.Count);
    const int64_t target = from < 0 ? -1 : FreeRun(volume, image.Count, from);
    if (target < 0 || volume.Move(image.Node, 0, uint64_t(target), uint32_t(image.Count)) != 0 || volume.Flush() != 0) {
      state.SkipWithError("move failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBigBytes));
}
BENCHMARK(BM_NtfsMove256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The same bytes copied by dd inside the same image, to free clusters, flushed at the end.
void BM_NtfsDd256MiB(benchmark::State& state) {
  BigImage& big = Big();
  OpenImage image;
  if (!big.Ready || !Open(big.Path, true, &image)) {
    state.SkipWithError("no image");
    return;
  }
  posix::VolumeProvider& volume = *image.Opened.Provider;
  const uint64_t cluster = volume.BytesPerCluster();
  const int64_t from = FirstCluster(volume, image.Node, image.Count);
  const int64_t to = from < 0 ? -1 : FreeRun(volume, image.Count, from);
  image.Opened = posix::OpenedVolume();  // closed before dd writes to the image
  if (to < 0) {
    state.SkipWithError("no free run");
    return;
  }
  const std::string command = "dd if=" + fatfault::Quote(big.Path) + " of=" + fatfault::Quote(big.Path) +
                              " bs=1M conv=notrunc,fsync iflag=skip_bytes,count_bytes oflag=seek_bytes skip=" +
                              std::to_string(uint64_t(from) * cluster) +
                              " seek=" + std::to_string(uint64_t(to) * cluster) +
                              " count=" + std::to_string(kBigBytes) + " 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("dd failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kBigBytes));
}
BENCHMARK(BM_NtfsDd256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
#endif
