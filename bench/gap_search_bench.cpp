// SPDX-License-Identifier: GPL-2.0-or-later
// The gap search on a 64 M-cluster bitmap: the word-wise search, the cluster-by-cluster reference and
// a plain memchr pass over the same answers, each reading the whole volume once per iteration.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "engine/front_end.h"
#include "engine/gap_search.h"
#include "platform/posix/drives.h"
#include "tests/support/bitmap_volume.h"
#include "tests/support/reference_gap_search.h"

namespace {

constexpr uint64_t Clusters = 64ULL << 20;
constexpr uint8_t Sentinel = 0xA5;  // a byte no layout holds, so memchr reads every byte

enum Layout { FullVolume, EmptyVolume, SparseGaps, FileLayout, RandomBits, LayoutCount };
const char* const LayoutNames[LayoutCount] = {"full", "empty", "sparse-gaps", "files", "random-bits"};

struct Fixture {
  std::shared_ptr<testsupport::BitmapVolume> Volume;
  DefragState State{};
  uint64_t Needed = 0;  // more than any gap holds, so every search reads to the end
};

void Fill(testsupport::BitmapVolume& volume, Layout layout, DefragState& state, uint64_t* needed) {
  std::vector<uint8_t>& bits = volume.Bits();
  std::mt19937_64 random(7);
  switch (layout) {
    case FullVolume:  // one small gap at the very end
      std::memset(bits.data(), 0xFF, bits.size());
      volume.SetUsed(Clusters - 1000, Clusters, false);
      *needed = 2000;
      break;
    case EmptyVolume:  // one gap over everything
      std::memset(bits.data(), 0, bits.size());
      *needed = Clusters + 1;
      break;
    case SparseGaps:  // nearly full, a few clusters free every 4096
      std::memset(bits.data(), 0xFF, bits.size());
      for (uint64_t lcn = 0; lcn + 4096 <= Clusters; lcn += 4096) {
        uint64_t at = lcn + random() % 4000;
        volume.SetUsed(at, at + 1 + random() % 16, false);
      }
      *needed = 64;
      break;
    case FileLayout: {  // files of up to 2048 clusters with gaps of up to 64, an MFT zone
      std::memset(bits.data(), 0, bits.size());
      for (uint64_t lcn = 0; lcn < Clusters;) {
        uint64_t end = std::min(Clusters, lcn + 1 + random() % 2048);
        volume.SetUsed(lcn, end);
        lcn = end + 1 + random() % 64;
      }
      state.Excludes[1] = ExcludeZone{Clusters / 8, Clusters / 8 + Clusters / 16};
      *needed = 1000;
      break;
    }
    case RandomBits:  // the worst case: a transition every other cluster
      for (uint8_t& byte : bits) byte = static_cast<uint8_t>(random());
      *needed = 100;
      break;
    default:
      break;
  }
  for (uint8_t& byte : bits) {
    if (byte == Sentinel) byte = Sentinel - 1;
  }
}

Fixture& FixtureFor(int layout) {
  static std::unique_ptr<Fixture> fixtures[LayoutCount];
  static bool hostBuilt = false;
  if (!hostBuilt) {
    posix::ResetHost();
    hostBuilt = true;
  }
  if (!fixtures[layout]) {
    auto fixture = std::make_unique<Fixture>();
    fixture->Volume = std::make_shared<testsupport::BitmapVolume>(Clusters);
    Fill(*fixture->Volume, static_cast<Layout>(layout), fixture->State, &fixture->Needed);
    wchar_t letter = static_cast<wchar_t>(L'C' + layout);
    posix::AddDrive(letter, DRIVE_FIXED, false, fixture->Volume);
    wchar_t path[] = L"\\\\.\\C:";
    path[4] = letter;
    fixture->State.VolumeDeviceHandle =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    fixture->State.TotalClusters = Clusters;
    fixtures[layout] = std::move(fixture);
  }
  return *fixtures[layout];
}

void SetCounters(benchmark::State& run, int layout) {
  run.SetBytesProcessed(static_cast<int64_t>(run.iterations()) * static_cast<int64_t>(Clusters / 8));
  run.SetLabel(LayoutNames[layout]);
}

void BM_SearchGap(benchmark::State& run) {
  int layout = static_cast<int>(run.range(0));
  Fixture& fixture = FixtureFor(layout);
  for (auto _ : run) {
    uint64_t start = 0, end = 0;
    int found = SearchGap(&fixture.State, 0, fixture.Needed, 1, &start, &end);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(start);
  }
  SetCounters(run, layout);
}

void BM_ReferenceSearch(benchmark::State& run) {
  int layout = static_cast<int>(run.range(0));
  Fixture& fixture = FixtureFor(layout);
  for (auto _ : run) {
    testsupport::Answer answer = testsupport::ReferenceSearchGap(&fixture.State, 0, fixture.Needed, 1);
    benchmark::DoNotOptimize(answer);
  }
  SetCounters(run, layout);
}

// The same answers read the same way, each searched with memchr for a byte it never holds. A
// deliberately naive loop of its own rather than the engine's bitmap walk: it is the floor of the
// requests alone that the search is measured against.
void BM_PlainScan(benchmark::State& run) {
  int layout = static_cast<int>(run.range(0));
  Fixture& fixture = FixtureFor(layout);
  struct {
    LARGE_INTEGER StartingLcn;
    LARGE_INTEGER BitmapSize;
    uint8_t Bits[32768];
  } answer;
  for (auto _ : run) {
    const void* hit = nullptr;
    for (uint64_t request = 0; request < Clusters;) {
      STARTING_LCN_INPUT_BUFFER input;
      input.StartingLcn.QuadPart = static_cast<LONGLONG>(request);
      DWORD returned = 0;
      if (!DeviceIoControl(fixture.State.VolumeDeviceHandle, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input, &answer,
                           sizeof answer, &returned, nullptr) &&
          GetLastError() != ERROR_MORE_DATA) {
        run.SkipWithError("bitmap read failed");
        return;
      }
      uint64_t base = static_cast<uint64_t>(answer.StartingLcn.QuadPart);
      uint64_t held = std::min<uint64_t>(static_cast<uint64_t>(answer.BitmapSize.QuadPart), 262144);
      hit = std::memchr(answer.Bits, Sentinel, (held + 7) / 8);
      benchmark::DoNotOptimize(hit);
      request = base + held;
    }
  }
  SetCounters(run, layout);
}

BENCHMARK(BM_SearchGap)->DenseRange(0, LayoutCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceSearch)->DenseRange(0, LayoutCount - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScan)->DenseRange(0, LayoutCount - 1)->Unit(benchmark::kMillisecond);

}  // namespace
