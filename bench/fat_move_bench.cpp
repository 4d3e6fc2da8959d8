// SPDX-License-Identifier: GPL-2.0-or-later
// Crash-safe moves on a real FAT32 image file: one 256 MiB move against dd copying the same bytes
// inside the same image with conv=fsync, and many small moves (time and bytes written per move).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/volumes/fat/fat_volume.h"
#include "tests/support/fat_fault.h"

namespace {

constexpr uint64_t kBigBytes = uint64_t(256) << 20;
constexpr uint32_t kSmallFiles = 1000;

struct Volume {
  std::shared_ptr<posix::BlockDevice> Device;
  std::shared_ptr<posix::fat::FatVolume> Fat;
};

bool OpenVolume(const std::string& path, Volume* out) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  fstat(fd, &info);
  out->Device =
      posix::MakeFileDevice(std::make_shared<posix::FileHandle>(fd), 0, static_cast<uint64_t>(info.st_size), false);
  std::string error;
  out->Fat = posix::fat::FatVolume::Open(out->Device, nullptr, &error);
  return out->Fat && !out->Fat->IsReadOnly();
}

// The first cluster of a free run of n clusters at or after `from`, wrapping once; 0 when none.
uint32_t FreeRunFrom(const posix::fat::FatVolume& volume, uint32_t from, uint32_t n) {
  const uint32_t end = static_cast<uint32_t>(volume.TotalClusters()) + 2;
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t length = 0;
    for (uint32_t c = pass == 0 ? from : 2; c < end; ++c) {
      length = volume.Fat().Get(c) == 0 ? length + 1 : 0;
      if (length == n) return c + 1 - n;
    }
  }
  return 0;
}

// An image written out in full, as a device is: a sparse image would charge block allocation to the
// writes of the moves.
bool MakeDeviceLikeImage(const std::string& path, uint32_t mib, uint32_t sectorsPerCluster) {
  return fatfault::RunCommand("dd if=/dev/zero of=" + fatfault::Quote(path) + " bs=1M count=" + std::to_string(mib))
                 .Status == 0 &&
         fatfault::RunCommand("mkfs.fat -F 32 -s " + std::to_string(sectorsPerCluster) + " " + fatfault::Quote(path))
                 .Status == 0;
}

bool SyncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// One scratch folder for the whole run, with an image of 700 MiB holding big.bin (4 KiB clusters).
struct BigImage {
  fatfault::ScratchDir Scratch;
  std::string Path;
  bool Ready = false;
  BigImage() {
    Path = Scratch.File("big.img");
    std::string error;
    Ready = MakeDeviceLikeImage(Path, 700, 8) &&
            fatfault::PutFile(Path, "BIG.BIN", fatfault::Pattern(7, kBigBytes), &error);
    if (!Ready) fprintf(stderr, "%s\n", error.c_str());
    // Nothing of the image's making may still be on its way to the disk when the timing starts.
    Ready = Ready && SyncFile(Path);
  }
};

BigImage& Big() {
  static BigImage image;
  return image;
}

void BM_FatMove256MiB(benchmark::State& state) {
  BigImage& big = Big();
  Volume volume;
  if (!big.Ready || !OpenVolume(big.Path, &volume)) {
    state.SkipWithError("no image");
    return;
  }
  const posix::NodeId node = fatfault::NodeAt(*volume.Fat, L"\\BIG.BIN");
  const uint32_t count = static_cast<uint32_t>(volume.Fat->Nodes()[node].ClusterTotal);
  for (auto _ : state) {
    const uint32_t first = volume.Fat->Nodes()[node].FirstCluster;
    const uint32_t target = FreeRunFrom(*volume.Fat, first + count, count);
    if (target == 0 || volume.Fat->Move(node, 0, target - 2, count) != 0) {
      state.SkipWithError("move failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_FatMove256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The same bytes copied by dd inside the same image, to free clusters, flushed at the end.
void BM_Dd256MiB(benchmark::State& state) {
  BigImage& big = Big();
  fatcheck::RawFat raw;
  if (!big.Ready || !raw.Load(big.Path)) {
    state.SkipWithError("no image");
    return;
  }
  const uint32_t first = raw.FirstCluster("BIG.BIN");
  const uint32_t count = static_cast<uint32_t>(kBigBytes / raw.BytesPerCluster());
  const uint32_t target = raw.FreeRun(2, count);
  const std::string command = "dd if=" + fatfault::Quote(big.Path) + " of=" + fatfault::Quote(big.Path) +
                              " bs=1M conv=notrunc,fsync iflag=skip_bytes,count_bytes oflag=seek_bytes skip=" +
                              std::to_string(raw.ClusterOffset(first)) +
                              " seek=" + std::to_string(raw.ClusterOffset(target)) +
                              " count=" + std::to_string(kBigBytes) + " 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("dd failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_Dd256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// 1000 files of 1 to 4 clusters (4 KiB), each move sends one of them whole to the next free run.
void BM_FatSmallMoves(benchmark::State& state) {
  fatfault::ScratchDir scratch;
  const std::string path = scratch.File("small.img");
  std::string error;
  bool ready = MakeDeviceLikeImage(path, 512, 8);
  std::string names;
  for (uint32_t i = 0; ready && i < kSmallFiles; ++i) {
    const std::string host = scratch.File("F" + std::to_string(i) + ".BIN");
    ready = fatfault::WriteFileBytes(host, fatfault::Pattern(i, 4096 * (1 + i % 4) - 100));
    names += " " + fatfault::Quote(host);
  }
  ready = ready &&
          fatfault::RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -i " + fatfault::Quote(path) + names + " ::/").Status == 0;
  ready = ready && SyncFile(path);
  Volume volume;
  if (!ready || !OpenVolume(path, &volume)) {
    state.SkipWithError("no image");
    return;
  }
  std::vector<posix::NodeId> files;
  for (uint32_t i = 0; i < kSmallFiles; ++i)
    files.push_back(fatfault::NodeAt(*volume.Fat, L"\\F" + std::to_wstring(i) + L".BIN"));
  uint64_t written = 0, writes = 0;
  volume.Device->SetWriteHook([&](uint64_t, uint64_t, size_t length, bool after) -> uint32_t {
    if (after) written += length, ++writes;
    return 0;
  });
  uint64_t dataBytes = 0, moves = 0;
  const uint64_t readsBefore = volume.Device->ReadsDone(), bytesReadBefore = volume.Device->BytesRead();
  uint32_t cursor = 2;
  for (auto _ : state) {
    const posix::NodeId node = files[moves % files.size()];
    const uint32_t count = static_cast<uint32_t>(volume.Fat->Nodes()[node].ClusterTotal);
    const uint32_t target = FreeRunFrom(*volume.Fat, cursor, count);
    if (target == 0 || volume.Fat->Move(node, 0, target - 2, count) != 0) {
      state.SkipWithError("move failed");
      break;
    }
    cursor = target + count;
    dataBytes += uint64_t(count) * volume.Fat->BytesPerCluster();
    ++moves;
  }
  if (moves == 0) return;
  const double n = static_cast<double>(moves);
  state.counters["data_bytes_per_move"] = static_cast<double>(dataBytes) / n;
  state.counters["bytes_written_per_move"] = static_cast<double>(written) / n;
  state.counters["extra_sectors_per_move"] = static_cast<double>(written - dataBytes) / n / 512.0;
  state.counters["writes_per_move"] = static_cast<double>(writes) / n;
  // Besides the data copied: the re-check of the target's FAT sectors and the folder entry's sector.
  state.counters["reads_per_move"] = static_cast<double>(volume.Device->ReadsDone() - readsBefore) / n;
  state.counters["extra_sectors_read_per_move"] =
      static_cast<double>(volume.Device->BytesRead() - bytesReadBefore - dataBytes) / n / 512.0;
}
BENCHMARK(BM_FatSmallMoves)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(10000);

}  // namespace
