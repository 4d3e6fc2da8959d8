// SPDX-License-Identifier: GPL-2.0-or-later
// Full optimization end to end (all six steps): a memory volume of 100,000 files on 4 M clusters,
// and a 512 MiB FAT32 image of 20,000 files moved for real. Reported: wall time, clusters moved, the
// used clusters that lay above the final packed boundary before the run (a lower bound on what had
// to move; also above where the data would end if packed without a gap), and the gaps left at or
// above FreeSpaceTop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/front_end.h"
#include "platform/posix/drives.h"
#include "platform/posix/image_source.h"
#include "platform/posix/volumes/memory/memory_volume.h"
#include "tools/make_image/exfat_image.h"
#include "tools/make_image/fat_image.h"

namespace {

// ---- The memory volume --------------------------------------------------------------------------
// Directories d0000... under the root, files f000000.dat... spread over them; files lie one after
// another with a free hole after about every fifth, and every tenth file in two or three pieces.
// Half the files were last written two days ago, so the free-space step has work too.

std::shared_ptr<posix::MemoryVolume> GeneratedMemoryVolume(uint64_t clusters, uint32_t directories, uint32_t files,
                                                           uint64_t seed) {
  auto volume = std::make_shared<posix::MemoryVolume>(clusters, 512, 4096);
  volume->SetFileSystemName(L"FAT32");
  std::mt19937_64 random(seed);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const uint64_t today = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  uint64_t next = 64;
  auto place = [&](const std::wstring& path, bool directory, uint64_t length, bool pieces, bool old) {
    posix::MemoryItem item;
    item.Path = path;
    item.Directory = directory;
    const uint64_t written = old ? today - 2 * 864000000000ULL : today;
    item.Info.LastWriteTime.dwLowDateTime = static_cast<DWORD>(written);
    item.Info.LastWriteTime.dwHighDateTime = static_cast<DWORD>(written >> 32);
    item.Info.CreationTime = item.Info.LastAccessTime = item.Info.LastWriteTime;
    const uint64_t parts = pieces && length >= 3 ? 2 + random() % 2 : 1;
    uint64_t left = length;
    uint64_t vcn = 0;
    for (uint64_t part = 0; part < parts; part++) {
      const uint64_t piece = part + 1 == parts ? left : left / (parts - part);
      vcn += piece;
      item.Runs.push_back({vcn, static_cast<int64_t>(next)});
      next += piece + (part + 1 < parts ? 1 + random() % 8 : 0);
      left -= piece;
    }
    if (random() % 5 == 0) next += 1 + random() % 24;
    std::string error;
    return volume->AddItem(item, &error);
  };
  wchar_t name[32];
  for (uint32_t d = 0; d < directories; d++) {
    swprintf(name, 32, L"d%04u", d);
    if (!place(name, true, 1 + random() % 4, false, true)) return nullptr;
  }
  for (uint32_t f = 0; f < files; f++) {
    swprintf(name, 32, L"d%04u\\f%06u.dat", f % directories, f);
    const uint64_t length = 1 + random() % 40;
    if (!place(name, false, length, f % 10 == 0, random() % 2 == 0)) return nullptr;
  }
  return volume;
}

// ---- Hooks that count ----------------------------------------------------------------------------

uint64_t ClustersMoved = 0;
uint64_t MovesSent = 0;
uint64_t SeenFreeSpaceTop = 0;

const FrontEndHooks CountingHooks = {
    [](const char*) {},
    [](const char*) {},
    [](DefragState* state) {
      if (state && state->CurrentStep >= 1) SeenFreeSpaceTop = state->FreeSpaceTop;
    },
    [](ItemRecord*, uint64_t clusters, uint64_t, uint64_t, uint64_t) {
      ClustersMoved += clusters;
      MovesSent++;
    },
    [](int32_t, ItemRecord*, const char*) {},
    [](DefragState*, ItemRecord*) {},
    [](DefragState*, uint64_t, uint64_t, MapColor) {},
};

// The allocation of a provider, cluster by cluster.
std::vector<bool> UsedMap(posix::VolumeProvider& volume) {
  const uint64_t total = volume.TotalClusters();
  std::vector<bool> used(total);
  std::vector<uint8_t> bits(32768);
  for (uint64_t start = 0; start < total;) {
    uint64_t count = total - start < 262144 ? total - start : 262144;
    if (volume.ReadBitmap(start, &count, bits.data()) != 0 || count == 0) break;
    for (uint64_t i = 0; i < count; i++) used[start + i] = (bits[i / 8] >> (i % 8)) & 1;
    start += count;
  }
  return used;
}

uint64_t GapsFrom(const std::vector<bool>& used, uint64_t lcn) {
  uint64_t gaps = 0;
  for (uint64_t at = lcn; at < used.size(); at++) {
    if (!used[at] && (at == lcn || used[at - 1])) gaps++;
  }
  return gaps;
}

// Runs full optimization on drive C: and fills the counters.
void FullOptimization(benchmark::State& state, const std::shared_ptr<posix::VolumeProvider>& volume) {
  const std::vector<bool> before = UsedMap(*volume);
  posix::ResetHost();
  posix::AddDrive(L'C', DRIVE_FIXED, false, volume);
  SetFrontEndHooks(&CountingHooks);
  ClustersMoved = MovesSent = SeenFreeSpaceTop = 0;
  const auto start = std::chrono::steady_clock::now();
  RunEngine(L"C:", EngineAction::FullOptimize, 100);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SetFrontEndHooks(nullptr);
  posix::ResetHost();

  const std::vector<bool> after = UsedMap(*volume);
  // Where the data ends after the run, and where it would end if everything at or above
  // FreeSpaceTop lay packed from there.
  uint64_t finalEnd = after.size();
  while (finalEnd > 0 && !after[finalEnd - 1]) finalEnd--;
  uint64_t idealEnd = SeenFreeSpaceTop;
  for (uint64_t at = SeenFreeSpaceTop; at < after.size(); at++) idealEnd += after[at] ? 1 : 0;
  uint64_t usedAboveFinalEnd = 0;
  uint64_t usedAboveIdealEnd = 0;
  for (uint64_t at = 0; at < before.size(); at++) {
    if (!before[at]) continue;
    usedAboveFinalEnd += at >= finalEnd ? 1 : 0;
    usedAboveIdealEnd += at >= idealEnd ? 1 : 0;
  }

  state.SetIterationTime(seconds);
  state.counters["seconds"] = seconds;
  state.counters["clusters_moved"] = static_cast<double>(ClustersMoved);
  state.counters["moves"] = static_cast<double>(MovesSent);
  state.counters["final_end"] = static_cast<double>(finalEnd);
  state.counters["packed_end"] = static_cast<double>(idealEnd);
  state.counters["used_above_final_end_before"] = static_cast<double>(usedAboveFinalEnd);
  state.counters["used_above_packed_end_before"] = static_cast<double>(usedAboveIdealEnd);
  state.counters["gaps_above_top_before"] = static_cast<double>(GapsFrom(before, SeenFreeSpaceTop));
  state.counters["gaps_above_top_after"] = static_cast<double>(GapsFrom(after, SeenFreeSpaceTop));
}

void BM_FullOptimizationMemoryVolume(benchmark::State& state) {
  for (auto _ : state) {
    auto volume = GeneratedMemoryVolume(4ull << 20, 500, 100000, 42);
    if (!volume) {
      state.SkipWithError("the memory volume could not be built");
      break;
    }
    FullOptimization(state, volume);
  }
}
BENCHMARK(BM_FullOptimizationMemoryVolume)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Full optimization of an image that the image maker writes on /dev/shm (FAT, or exFAT when the
// options say so), opened as an image source is.
void FullOptimizationOfMadeImage(benchmark::State& state, const make_image::ImageOptions& options) {
  const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string image = folder + "/vantrelo-bench-" + std::to_string(getpid()) + ".img";
  for (auto _ : state) {
    make_image::ImageResult made;
    std::string error;
    const bool written = options.Exfat ? make_image::MakeExfatImage(options, image, made, error)
                                       : make_image::MakeImage(options, image, made, error);
    if (!written) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::vector<posix::SourceVolume> volumes;
    if (!posix::OpenImageSource(image, &volumes, &error) || volumes.empty() || !volumes[0].Provider) {
      state.SkipWithError(error.c_str());
      break;
    }
    FullOptimization(state, volumes[0].Provider);
  }
  unlink(image.c_str());
}

void BM_FullOptimizationFat32Image(benchmark::State& state) {
  make_image::ImageOptions options;
  options.FatBits = 32;
  options.SizeBytes = 512ull << 20;
  options.Files = 20000;
  options.Seed = 5;
  FullOptimizationOfMadeImage(state, options);
}
BENCHMARK(BM_FullOptimizationFat32Image)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FullOptimizationExfatImage(benchmark::State& state) {
  make_image::ImageOptions options;
  options.Exfat = true;
  options.SizeBytes = 1ull << 30;
  options.Files = 20000;
  options.Seed = 5;
  FullOptimizationOfMadeImage(state, options);
}
BENCHMARK(BM_FullOptimizationExfatImage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
