// Full optimization end to end (all six steps): a generated volume of 100,000 files on 4 M clusters
// that moves in memory, and a 512 MiB FAT32 image of 20,000 files moved for real. Reported: wall
// time, clusters moved, the used clusters that lay above the final packed boundary before the run
// (a lower bound on what had to move; also above where the data would end if packed without a
// gap), and the gaps left at or above FreeSpaceTop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/posix/host.h"
#include "platform/posix/image_source.h"
#include "tools/make_image/fat_image.h"

namespace {

// ---- A generated volume that moves ---------------------------------------------------------------
// Directories d0000... under the root, files f000000.dat... spread over them; files lie one after
// another with a free hole after about every fifth, and every tenth file in two or three pieces.
// Half the files were last written two days ago, so the free-space step has work too.

class MovingVolume : public posix::VolumeProvider {
 public:
  MovingVolume(uint64_t clusters, uint32_t directories, uint32_t files, uint64_t seed)
      : total_(clusters), directories_(directories), files_(files), nodes_(2 + directories + files) {
    bits_.assign((total_ + 7) / 8, 0);
    std::mt19937_64 random(seed);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    now_ = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    uint64_t next = 64;
    auto place = [&](posix::NodeId node, uint64_t length, bool pieces) {
      Node& item = nodes_[node];
      item.Size = length;
      uint64_t parts = pieces && length >= 3 ? 2 + random() % 2 : 1;
      uint64_t left = length;
      for (uint64_t part = 0; part < parts; part++) {
        uint64_t piece = part + 1 == parts ? left : left / (parts - part);
        item.Runs.push_back({next, piece});
        Mark(next, piece, true);
        next += piece + (part + 1 < parts ? 1 + random() % 8 : 0);
        left -= piece;
      }
      if (random() % 5 == 0) next += 1 + random() % 24;
    };
    for (uint32_t d = 0; d < directories_; d++) place(DirectoryNode(d), 1 + random() % 4, false);
    for (uint32_t f = 0; f < files_; f++) {
      place(FileNode(f), 1 + random() % 40, f % 10 == 0);
      nodes_[FileNode(f)].Old = random() % 2 == 0;
    }
  }

  bool IsUsed(uint64_t lcn) const { return (bits_[lcn / 8] >> (lcn % 8)) & 1; }

  uint64_t TotalClusters() const override { return total_; }
  uint32_t BytesPerSector() const override { return 512; }
  uint32_t BytesPerCluster() const override { return 4096; }
  uint64_t FreeClusters() override { return total_ - used_; }
  bool IsReadOnly() const override { return false; }
  std::wstring FileSystemName() const override { return L"FAT32"; }

  DWORD ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) override {
    if (start % 8 != 0 || start > total_) return ERROR_INVALID_PARAMETER;
    if (*count > total_ - start) *count = total_ - start;
    std::memcpy(out, bits_.data() + start / 8, (*count + 7) / 8);
    return 0;
  }

  posix::NodeId Root() const override { return 1; }

  DWORD Lookup(posix::NodeId directory, const std::wstring& name, posix::NodeId* out) override {
    unsigned long number = 0;
    if (directory == Root()) {
      if (!Parse(name, L'd', 4, L"", &number) || number >= directories_) return ERROR_FILE_NOT_FOUND;
      *out = DirectoryNode(static_cast<uint32_t>(number));
      return 0;
    }
    if (!IsDirectory(directory)) return ERROR_PATH_NOT_FOUND;
    if (!Parse(name, L'f', 6, L".dat", &number) || number >= files_ || number % directories_ != directory - 2) {
      return ERROR_FILE_NOT_FOUND;
    }
    *out = FileNode(static_cast<uint32_t>(number));
    return 0;
  }

  DWORD List(posix::NodeId directory, std::vector<posix::DirEntry>* out) override {
    out->clear();
    if (directory == Root()) {
      for (uint32_t d = 0; d < directories_; d++) out->push_back(Entry(DirectoryNode(d)));
      return 0;
    }
    if (!IsDirectory(directory)) return ERROR_DIRECTORY;
    for (uint32_t f = static_cast<uint32_t>(directory - 2); f < files_; f += directories_) {
      out->push_back(Entry(FileNode(f)));
    }
    return 0;
  }

  DWORD Info(posix::NodeId node, posix::NodeInfo* out) override {
    if (node == 0 || node >= nodes_.size()) return ERROR_FILE_NOT_FOUND;
    *out = Entry(node).Info;
    return 0;
  }

  DWORD Extents(posix::NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<posix::ExtentRun>* out,
                uint64_t* firstVcn, bool* more) override {
    out->clear();
    *more = false;
    if (node <= Root() || node >= nodes_.size()) return ERROR_HANDLE_EOF;
    uint64_t vcn = 0;
    for (const Run& run : nodes_[node].Runs) {
      const uint64_t next = vcn + run.Length;
      if (next > startVcn) {
        if (out->size() == maxRuns) {
          *more = true;
          break;
        }
        if (out->empty()) *firstVcn = vcn;
        out->push_back({next, static_cast<int64_t>(run.Lcn)});
      }
      vcn = next;
    }
    return out->empty() ? ERROR_HANDLE_EOF : 0;
  }

  DWORD Move(posix::NodeId node, uint64_t vcn, uint64_t lcn, uint32_t count) override {
    if (node <= Root() || node >= nodes_.size()) return ERROR_INVALID_HANDLE;
    Node& item = nodes_[node];
    if (count == 0 || vcn + count > item.Size || lcn + count > total_) return ERROR_INVALID_PARAMETER;
    for (uint64_t at = lcn; at < lcn + count; at++) {
      if (IsUsed(at)) return ERROR_INVALID_PARAMETER;  // the target must be free
    }
    std::vector<Run> runs;
    auto add = [&runs](uint64_t at, uint64_t length) {
      if (length == 0) return;
      if (!runs.empty() && runs.back().Lcn + runs.back().Length == at) {
        runs.back().Length += length;
      } else {
        runs.push_back({at, length});
      }
    };
    uint64_t start = 0;
    bool placed = false;
    for (const Run& run : item.Runs) {
      const uint64_t end = start + run.Length;
      const uint64_t cutBegin = vcn > start ? vcn : start;
      const uint64_t cutEnd = vcn + count < end ? vcn + count : end;
      if (cutBegin >= cutEnd) {
        if (start >= vcn + count && !placed) {
          add(lcn, count);
          placed = true;
        }
        add(run.Lcn, run.Length);
      } else {
        add(run.Lcn, cutBegin - start);
        Mark(run.Lcn + (cutBegin - start), cutEnd - cutBegin, false);
        if (!placed) {
          add(lcn, count);
          placed = true;
        }
        add(run.Lcn + (cutEnd - start), end - cutEnd);
      }
      start = end;
    }
    Mark(lcn, count, true);
    item.Runs.swap(runs);
    return 0;
  }

 private:
  struct Run {
    uint64_t Lcn;
    uint64_t Length;
  };
  struct Node {
    std::vector<Run> Runs;
    uint64_t Size = 0;
    bool Old = true;
  };

  posix::NodeId DirectoryNode(uint32_t d) const { return 2 + d; }
  posix::NodeId FileNode(uint32_t f) const { return 2 + directories_ + f; }
  bool IsDirectory(posix::NodeId node) const { return node >= 2 && node < 2 + directories_; }

  void Mark(uint64_t lcn, uint64_t count, bool used) {
    for (uint64_t at = lcn; at < lcn + count; at++) {
      const uint8_t mask = static_cast<uint8_t>(1u << (at % 8));
      if (used && !(bits_[at / 8] & mask)) used_++;
      if (!used && (bits_[at / 8] & mask)) used_--;
      bits_[at / 8] = used ? (bits_[at / 8] | mask) : (bits_[at / 8] & ~mask);
    }
  }

  static bool Parse(const std::wstring& name, wchar_t letter, size_t digits, const std::wstring& tail,
                    unsigned long* out) {
    if (name.size() != 1 + digits + tail.size() ||
        static_cast<wchar_t>(towlower(static_cast<wint_t>(name[0]))) != letter)
      return false;
    unsigned long number = 0;
    for (size_t i = 1; i <= digits; i++) {
      if (name[i] < L'0' || name[i] > L'9') return false;
      number = number * 10 + static_cast<unsigned long>(name[i] - L'0');
    }
    for (size_t i = 0; i < tail.size(); i++) {
      if (static_cast<wchar_t>(towlower(static_cast<wint_t>(name[1 + digits + i]))) != tail[i]) return false;
    }
    *out = number;
    return true;
  }

  posix::DirEntry Entry(posix::NodeId node) const {
    posix::DirEntry entry;
    entry.Node = node;
    wchar_t name[32];
    if (node == Root()) {
      name[0] = 0;
      entry.Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else if (IsDirectory(node)) {
      swprintf(name, 32, L"d%04u", static_cast<unsigned>(node - 2));
      entry.Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
      swprintf(name, 32, L"f%06u.dat", static_cast<unsigned>(node - 2 - directories_));
      entry.Info.Attributes = FILE_ATTRIBUTE_ARCHIVE;
    }
    entry.Info.LongName = name;
    entry.Info.Size = nodes_[node].Size * 4096;
    const uint64_t written = nodes_[node].Old ? now_ - 2 * 864000000000ULL : now_;
    entry.Info.LastWriteTime.dwLowDateTime = static_cast<DWORD>(written);
    entry.Info.LastWriteTime.dwHighDateTime = static_cast<DWORD>(written >> 32);
    entry.Info.CreationTime = entry.Info.LastAccessTime = entry.Info.LastWriteTime;
    return entry;
  }

  uint64_t total_;
  uint32_t directories_;
  uint32_t files_;
  std::vector<Node> nodes_;
  std::vector<uint8_t> bits_;
  uint64_t used_ = 0;
  uint64_t now_ = 0;
};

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
    [](DefragState*, uint64_t, uint64_t, int32_t) {},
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
  RunEngine(L"C:", 3, 100);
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
    auto volume = std::make_shared<MovingVolume>(4ull << 20, 500, 100000, 42);
    FullOptimization(state, volume);
  }
}
BENCHMARK(BM_FullOptimizationMemoryVolume)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FullOptimizationFat32Image(benchmark::State& state) {
  const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string image = folder + "/vantrelo-bench-" + std::to_string(getpid()) + ".img";
  for (auto _ : state) {
    make_image::ImageOptions options;
    options.FatBits = 32;
    options.SizeBytes = 512ull << 20;
    options.Files = 20000;
    options.Seed = 5;
    make_image::ImageResult made;
    std::string error;
    if (!make_image::MakeImage(options, image, made, error)) {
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
BENCHMARK(BM_FullOptimizationFat32Image)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
