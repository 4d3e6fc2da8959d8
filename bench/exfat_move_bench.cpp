// SPDX-License-Identifier: GPL-2.0-or-later
// Crash-safe moves on a real exFAT image file: one 256 MiB move against dd copying the same bytes
// inside the same image with conv=fsync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/posix/volumes/exfat/exfat_volume.h"
#include "tests/support/exfat_checks.h"
#include "tests/support/fat_fault.h"
#include "tools/make_image/exfat_image.h"

namespace {

constexpr uint64_t kBigBytes = uint64_t(256) << 20;

// A 700 MiB image from the image maker holding big.bin, contiguous, written out in full as a device
// is (a sparse file would charge block allocation to the moves), and synced before any timing.
struct BigImage {
  fatfault::ScratchDir Scratch;
  std::string Path;
  bool Ready = false;
  BigImage() {
    const std::string made = Scratch.File("made.img");
    Path = Scratch.File("big.img");
    make_image::ImageOptions options;
    options.Exfat = true;
    options.SizeBytes = 700ull << 20;
    options.Files = 1;
    options.Fragment = 0;
    options.BigFileBytes = kBigBytes;
    options.ClusterBytes = 4096;
    make_image::ImageResult result;
    std::string error;
    Ready = make_image::MakeExfatImage(options, made, result, error) &&
            fatfault::RunCommand("cp --sparse=never " + fatfault::Quote(made) + " " + fatfault::Quote(Path) +
                                 " && sync " + fatfault::Quote(Path))
                    .Status == 0;
  }
};

BigImage& Big() {
  static BigImage image;
  return image;
}

void BM_ExfatMove256MiB(benchmark::State& state) {
  BigImage& big = Big();
  const int fd = big.Ready ? open(big.Path.c_str(), O_RDWR | O_CLOEXEC) : -1;
  if (fd < 0) {
    state.SkipWithError("no image");
    return;
  }
  struct stat info {};
  fstat(fd, &info);
  std::string error;
  auto volume = posix::exfat::ExfatVolume::Open(
      posix::MakeFileDevice(std::make_shared<posix::FileHandle>(fd), 0, static_cast<uint64_t>(info.st_size), false),
      nullptr, &error);
  posix::NodeId node = 0;
  if (!volume || volume->Lookup(volume->Root(), L"big.bin", &node) != 0) {
    state.SkipWithError("no volume");
    return;
  }
  const uint32_t count = static_cast<uint32_t>(kBigBytes / volume->BytesPerCluster());
  for (auto _ : state) {
    // The free run after the file, or the one before it once the file has moved to the end.
    const uint32_t first = volume->Nodes()[node].FirstCluster;
    uint32_t target = 0;
    for (uint32_t c = 2, length = 0; c < volume->TotalClusters() + 2 && target == 0; ++c) {
      length = volume->ClusterAllocated(c) ? 0 : length + 1;
      if (length == count && (c + 1 - count > first || c < first)) target = c + 1 - count;
    }
    if (target == 0 || volume->Move(node, 0, target - 2, count) != 0) {
      state.SkipWithError("move failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_ExfatMove256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The same bytes copied by dd inside the same image, to free clusters, flushed at the end.
void BM_ExfatDd256MiB(benchmark::State& state) {
  BigImage& big = Big();
  exfatcheck::RawExfat raw;
  if (!big.Ready || !raw.Load(big.Path) || !raw.Find("big.bin")) {
    state.SkipWithError("no image");
    return;
  }
  const uint32_t count = static_cast<uint32_t>(kBigBytes / raw.BytesPerCluster);
  const std::string command = "dd if=" + fatfault::Quote(big.Path) + " of=" + fatfault::Quote(big.Path) +
                              " bs=1M conv=notrunc,fsync iflag=skip_bytes,count_bytes oflag=seek_bytes skip=" +
                              std::to_string(raw.ClusterOffset(raw.Find("big.bin")->FirstCluster)) +
                              " seek=" + std::to_string(raw.ClusterOffset(raw.FreeRun(2, count))) +
                              " count=" + std::to_string(kBigBytes) + " 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("dd failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigBytes));
}
BENCHMARK(BM_ExfatDd256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
