// SPDX-License-Identifier: GPL-2.0-or-later
// The analysis of whole volumes of 100,000 and 1,000,000 items in thousands of directories:
// items per second, the share of the time spent rebuilding the item tree, and heap bytes per item
// measured by counting every allocation of this program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/analysis.h"
#include "engine/front_end.h"
#include "engine/item_tree.h"
#include "engine/report.h"
#include "platform/posix/drives.h"
#include "tests/support/bitmap_volume.h"

// ---- Counting allocator ----------------------------------------------------------------------
// Every allocation carries its size in a header, so that the bytes alive at any moment are known.

namespace {

// Measures an engine on synthetic volumes held in memory: scan speed and heap growth per item in
// AnalyseVolume, and the free-space walk of a report in PhaseReportFreeSpace. The replaced
// operators new and delete keep a running byte total, which AnalyseVolume samples before and after
// a scan. The scan runs on a GeneratedVolume installed as drive C, and the NoteAnalysed hook
// records items in ReadOrder as they come in. RebuildSeconds then replays that list to time the
// tree rebuilds apart from everything else. ReadOrder, LiveBytes, the front-end hooks and the
// posix host are global, so each benchmark resets the host before and after its work.
std::atomic<int64_t> LiveBytes{0};
std::atomic<int64_t> Allocations{0};
constexpr size_t HeaderSize = 16;  // keeps the alignment malloc gives

// The size stored in front of the block is the one requested, without the header, so LiveBytes
// reports what callers asked for and not what malloc handed out. A request for 100 bytes takes 116
// from malloc, adds 100 to LiveBytes and returns the address 16 bytes into the block.
void* CountedAlloc(size_t size) {
  void* block = std::malloc(size + HeaderSize);
  if (!block) return nullptr;
  *static_cast<size_t*>(block) = size;
  LiveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  Allocations.fetch_add(1, std::memory_order_relaxed);
  return static_cast<char*>(block) + HeaderSize;
}

// Takes only pointers from CountedAlloc: it steps back 16 bytes to find the size and the address
// malloc returned. Any other pointer would make it read a false size and free a wrong address,
// which is why new and delete are replaced together in all the forms below.
void CountedFree(void* pointer) {
  if (!pointer) return;
  void* block = static_cast<char*>(pointer) - HeaderSize;
  LiveBytes.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(size_t size) {
  void* pointer = CountedAlloc(size);
  if (!pointer) throw std::bad_alloc();
  return pointer;
}
void* operator new[](size_t size) {
  void* pointer = CountedAlloc(size);
  if (!pointer) throw std::bad_alloc();
  return pointer;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* pointer) noexcept { CountedFree(pointer); }
void operator delete[](void* pointer) noexcept { CountedFree(pointer); }
// The sized forms ignore the size they are given, because the header already holds the requested
// one.
void operator delete(void* pointer, size_t) noexcept { CountedFree(pointer); }
void operator delete[](void* pointer, size_t) noexcept { CountedFree(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { CountedFree(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { CountedFree(pointer); }

namespace {

// ---- A generated volume ----------------------------------------------------------------------
// Directories d0000... under the root, each with the same number of files f00000.dat...; every
// tenth file lies in two pieces. Nothing is stored per name: names and layout are computed.

class GeneratedVolume : public posix::VolumeProvider {
 public:
  // Node ids number the directories first and the files after them, but clusters are handed out
  // directory by directory, each directory directly followed by its own files. The layout must be
  // complete before total_ is known, and total_ before the bitmap can be sized and marked.
  GeneratedVolume(uint32_t directories, uint32_t filesPerDirectory)
      : directories_(directories), files_(filesPerDirectory), layout_(ItemCount() + 1) {
    // The first 16 clusters belong to no item and stay free in the bitmap, as do the 4096 after
    // the last item.
    uint64_t next = 16;
    for (uint32_t d = 0; d < directories_; ++d) {
      Place(DirectoryNode(d), &next);
      for (uint32_t f = 0; f < files_; ++f) Place(FileNode(d, f), &next);
    }
    total_ = next + 4096;
    bits_.assign((total_ + 7) / 8, 0);
    for (const Layout& layout : layout_) {
      // A file in one piece has Length[1] equal to 0, so its second round marks nothing. The same
      // holds for the root, which is never placed.
      for (int piece = 0; piece < 2; ++piece) {
        for (uint32_t i = 0; i < layout.Length[piece]; ++i) Mark(layout.Lcn[piece] + i);
      }
    }
  }

  // Counts the root as well: 1,000 directories of 100 files give 1 + 1,000 + 100,000 = 101,001.
  // Ids run from 1 to this number, so layout_ has one entry more and leaves index 0 unused.
  uint64_t ItemCount() const { return 1 + directories_ + static_cast<uint64_t>(directories_) * files_; }

  uint64_t TotalClusters() const override { return total_; }
  uint32_t BytesPerSector() const override { return 512; }
  uint32_t BytesPerCluster() const override { return 4096; }
  uint64_t FreeClusters() override { return total_ - used_; }
  bool IsReadOnly() const override { return false; }
  std::wstring FileSystemName() const override { return L"NTFS"; }

  // The start must be a multiple of 8 so that the answer can be copied as whole bytes. The count
  // is cut to what is left of the volume: with 100 clusters in total, a request for 16 from 96
  // returns a count of 4 and copies one byte. A start equal to the total succeeds with a count of
  // 0.
  DWORD ReadBitmap(uint64_t start, uint64_t* count, uint8_t* out) override {
    if (start % 8 != 0 || start > total_) return ERROR_INVALID_PARAMETER;
    if (*count > total_ - start) *count = total_ - start;
    std::memcpy(out, bits_.data() + start / 8, (*count + 7) / 8);
    return 0;
  }

  posix::NodeId Root() const override { return 1; }

  // Works out the node from the name without any table, ignoring the case of ASCII letters. With
  // 1,000 directories of 100 files, "D0012" in the root is node 2 + 12 = 14, and "F00007.DAT"
  // inside it is node 2 + 1,000 + 12 * 100 + 7 = 2209. The length is tested first because Digits
  // and FoldedTail index into the name unchecked.
  DWORD Lookup(posix::NodeId directory, const std::wstring& name, posix::NodeId* out) override {
    unsigned number = 0;
    if (directory == Root()) {
      if (name.size() != 5 || (name[0] != L'd' && name[0] != L'D') || !Digits(name, 1, 4, &number) ||
          number >= directories_) {
        return ERROR_FILE_NOT_FOUND;
      }
      *out = DirectoryNode(number);
      return 0;
    }
    if (!IsDirectory(directory)) return ERROR_PATH_NOT_FOUND;
    if (name.size() != 10 || (name[0] != L'f' && name[0] != L'F') || !Digits(name, 1, 5, &number) || number >= files_ ||
        FoldedTail(name) != L".dat") {
      return ERROR_FILE_NOT_FOUND;
    }
    *out = FileNode(static_cast<uint32_t>(directory - 2), number);
    return 0;
  }

  DWORD List(posix::NodeId directory, std::vector<posix::DirEntry>* out) override {
    out->clear();
    if (directory == Root()) {
      for (uint32_t d = 0; d < directories_; ++d) out->push_back(Entry(DirectoryNode(d)));
    } else if (IsDirectory(directory)) {
      for (uint32_t f = 0; f < files_; ++f) out->push_back(Entry(FileNode(static_cast<uint32_t>(directory - 2), f)));
    } else {
      return ERROR_DIRECTORY;
    }
    return 0;
  }

  DWORD Info(posix::NodeId node, posix::NodeInfo* out) override {
    if (node == 0 || node > ItemCount()) return ERROR_FILE_NOT_FOUND;
    *out = Entry(node).Info;
    return 0;
  }

  // Returns the runs that end after startVcn, each as its end VCN and its first LCN. For pieces of
  // 1 and 2 clusters and a startVcn of 2, the first piece ends at 1 and is skipped, and the second
  // is returned as ending at 3 with firstVcn set to 1. So firstVcn may lie before startVcn, since
  // runs are not cut.
  DWORD Extents(posix::NodeId node, uint64_t startVcn, size_t maxRuns, std::vector<posix::ExtentRun>* out,
                uint64_t* firstVcn, bool* more) override {
    out->clear();
    *more = false;
    if (node == Root() || node > ItemCount()) return ERROR_HANDLE_EOF;
    const Layout& layout = layout_[node];
    uint64_t vcn = 0;
    for (int piece = 0; piece < 2 && layout.Length[piece] != 0; ++piece) {
      const uint64_t next = vcn + layout.Length[piece];
      if (next > startVcn) {
        // Tested only once a further run qualifies, so more is set when something really remains
        // and not merely because the list is full.
        if (out->size() == maxRuns) {
          *more = true;
          break;
        }
        if (out->empty()) *firstVcn = vcn;
        out->push_back({next, static_cast<int64_t>(layout.Lcn[piece])});
      }
      vcn = next;
    }
    return out->empty() ? ERROR_HANDLE_EOF : 0;
  }

  DWORD Move(posix::NodeId, uint64_t, uint64_t, uint32_t) override { return ERROR_NOT_SUPPORTED; }

 private:
  struct Layout {
    // Cluster numbers are kept in 32 bits, which limits the volume to fewer than 2^32 clusters.
    uint32_t Lcn[2] = {0, 0};
    uint32_t Length[2] = {0, 0};
  };

  posix::NodeId DirectoryNode(uint32_t d) const { return 2 + d; }
  posix::NodeId FileNode(uint32_t d, uint32_t f) const {
    return 2 + directories_ + static_cast<uint64_t>(d) * files_ + f;
  }
  bool IsDirectory(posix::NodeId node) const { return node >= 2 && node < 2 + directories_; }

  // A file's length follows from its node id, 1 to 8 clusters. Node 1010 in a volume of 1,000
  // directories gets 1 + 1010 % 8 = 3 clusters, split into 1 and 2 with a free cluster between, so
  // next advances by 4 but used_ by 3. Node 1040 is also divisible by 10 but has a single cluster,
  // so it stays whole.
  void Place(posix::NodeId node, uint64_t* next) {
    Layout& layout = layout_[node];
    const uint32_t length = IsDirectory(node) ? 1 : 1 + static_cast<uint32_t>(node % 8);
    if (!IsDirectory(node) && node % 10 == 0 && length > 1) {
      layout.Lcn[0] = static_cast<uint32_t>(*next);
      layout.Length[0] = length / 2;
      layout.Lcn[1] = static_cast<uint32_t>(*next + length / 2 + 1);  // one free cluster between
      layout.Length[1] = length - length / 2;
      *next += length + 1;
    } else {
      layout.Lcn[0] = static_cast<uint32_t>(*next);
      layout.Length[0] = length;
      *next += length;
    }
    used_ += length;
  }

  // The lowest bit of a byte stands for its lowest cluster: cluster 10 is bit 2 of byte 1.
  void Mark(uint64_t lcn) { bits_[lcn / 8] = static_cast<uint8_t>(bits_[lcn / 8] | (1u << (lcn % 8))); }

  posix::DirEntry Entry(posix::NodeId node) const {
    posix::DirEntry entry;
    entry.Node = node;
    wchar_t name[16];
    if (IsDirectory(node)) {
      // Lookup accepts exactly four digits here and five for files, so more than 10,000
      // directories or 100,000 files per directory would give names it cannot find again.
      std::swprintf(name, 16, L"d%04u", static_cast<unsigned>(node - 2));
      entry.Info.Attributes = FILE_ATTRIBUTE_DIRECTORY;
      entry.Info.Size = 4096;
    } else {
      // Undoes FileNode: node 2209 with 1,000 directories of 100 files has index 1207, and 1207 %
      // 100 gives f00007.dat.
      const uint64_t index = node - 2 - directories_;
      std::swprintf(name, 16, L"f%05u.dat", static_cast<unsigned>(index % files_));
      entry.Info.Attributes = FILE_ATTRIBUTE_ARCHIVE;
      // Taking 100 bytes off leaves the last cluster partly filled, so the size still rounds up to
      // the allocated clusters: 2 clusters give 8092 bytes.
      entry.Info.Size = (layout_[node].Length[0] + layout_[node].Length[1]) * 4096ULL - 100;
    }
    entry.Info.LongName = name;
    return entry;
  }

  static bool Digits(const std::wstring& text, size_t from, size_t count, unsigned* out) {
    unsigned value = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (text[i] < L'0' || text[i] > L'9') return false;
      value = value * 10 + static_cast<unsigned>(text[i] - L'0');
    }
    *out = value;
    return true;
  }

  static std::wstring FoldedTail(const std::wstring& name) {
    std::wstring tail = name.substr(6);
    for (wchar_t& c : tail) {
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return tail;
  }

  uint32_t directories_;
  uint32_t files_;
  // Must stay declared after directories_ and files_, because its initializer calls ItemCount,
  // which reads both.
  std::vector<Layout> layout_;  // by node id
  std::vector<uint8_t> bits_;
  uint64_t total_ = 0;
  uint64_t used_ = 0;
};

uint64_t PathBytes(ItemRecord* top) {
  uint64_t bytes = 0;
  for (ItemRecord* item = MinItem(top); item; item = NextItem(item)) {
    if (item->Path) bytes += (std::wcslen(item->Path) + 1) * sizeof(wchar_t);
  }
  return bytes;
}

// The walked items in the order the analysis read them (each enters the tree right after).
std::vector<ItemRecord*> ReadOrder;

void NoText(const char*) {}
void NoStatus(DefragState*) {}
void NoMove(ItemRecord*, uint64_t, uint64_t, uint64_t, uint64_t) {}
void NoMessage(int32_t, ItemRecord*, const char*) {}
void NoteAnalysed(DefragState*, ItemRecord* item) {
  if (item) ReadOrder.push_back(item);
}
void NoPaint(DefragState*, uint64_t, uint64_t, MapColor) {}
const FrontEndHooks BenchHooks = {NoText, NoText, NoStatus, NoMove, NoMessage, NoteAnalysed, NoPaint};

// The rebuilds of the analysis, timed on their own: the same records (the same memory) inserted again
// in the same order, with the rebuild after every 1000th insertion called here instead of by InsertItem.
double RebuildSeconds(ItemRecord* analysed, ItemRecord** replayed) {
  std::unordered_set<ItemRecord*> kept;
  // The set is filled before the first insertion, since inserting relinks these same records and
  // would break the walk through the old tree. ReadOrder may still hold pointers to freed records,
  // so they are only compared by address and never followed.
  for (ItemRecord* item = MinItem(analysed); item; item = NextItem(item)) kept.insert(item);
  DefragState state{};
  double seconds = 0;
  uint64_t inserted = 0;
  for (ItemRecord* item : ReadOrder) {
    if (kept.count(item) == 0) continue;  // dropped and freed by the analysis
    // Set again before every insertion, so that the counter stays far below the point where
    // InsertItem would rebuild by itself and add an untimed rebuild. Half of INT_MIN leaves room
    // to count in either direction without overflow.
    state.InsertsSinceRebuild = INT_MIN / 2;
    InsertItem(&state, item);
    if (++inserted % 1000 == 0) {
      const auto start = std::chrono::steady_clock::now();
      RebuildItemTree(&state);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  *replayed = state.ItemsByLcn;
  return seconds;
}

void AnalyseVolume(benchmark::State& bench) {
  const auto directories = static_cast<uint32_t>(bench.range(0));
  const auto files = static_cast<uint32_t>(bench.range(1));
  auto volume = std::make_shared<GeneratedVolume>(directories, files);
  posix::ResetHost();
  if (posix::AddDrive(L'C', DRIVE_FIXED, false, volume) != 0) {
    bench.SkipWithError("cannot install the generated volume");
    return;
  }
  DebugLevel.store(0);
  RunState.store(RunStateRunning);
  SetFrontEndHooks(&BenchHooks);

  double perItem = 0;
  double rebuild = 0;
  double analysis = 0;
  uint64_t items = 0;
  for (auto _ : bench) {
    DefragState state{};
    wchar_t mountPoint[] = L"C:";
    state.MountPoint = mountPoint;
    state.TotalClusters = volume->TotalClusters();
    state.FreeClusterCount = volume->FreeClusters();
    state.SpeedPercent = 100;
    ReadOrder.clear();
    // Room for every item of the volume means that the hook's push_back does not have to allocate
    // during the scan, which would count as growth of the engine.
    ReadOrder.reserve(volume->ItemCount());  // before the count: the list is the benchmark's, not the engine's
    const int64_t before = LiveBytes.load();
    const auto start = std::chrono::steady_clock::now();
    ScanVolume(&state, L"C:\\");
    analysis = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench.PauseTiming();
    items = state.FilesAnalyzed;
    // Read before the replay, whose set of kept records would otherwise be counted too.
    const int64_t grown = LiveBytes.load() - before;
    // Path text is subtracted because its size depends on the names, not on the records. This
    // figure, like the rebuild and analysis times, is overwritten in each iteration, so the
    // counters report the last one.
    perItem = (static_cast<double>(grown) - static_cast<double>(PathBytes(state.ItemsByLcn))) /
              static_cast<double>(items ? items : 1);
    // The replay links every kept record into a tree of its own, which is then the one to free.
    ItemRecord* replayed = nullptr;
    rebuild = RebuildSeconds(state.ItemsByLcn, &replayed);
    FreeItemTree(replayed);
    ReleaseRebuildBuffer();
    bench.ResumeTiming();
  }
  bench.counters["items"] = static_cast<double>(items);
  bench.counters["items_per_second"] =
      benchmark::Counter(static_cast<double>(items) * bench.iterations(), benchmark::Counter::kIsRate);
  bench.counters["heap_bytes_per_item_beyond_path"] = perItem;
  bench.counters["rebuild_share_percent"] = analysis > 0 ? 100.0 * rebuild / analysis : 0;
  // The run state, hooks and host outlive this function, so they are put back for whatever
  // benchmark runs next.
  RunState.store(RunStateIdle);
  SetFrontEndHooks(nullptr);
  posix::ResetHost();
}

// The free-space figures of a phase report on a volume of 16 M clusters: the whole bitmap is read
// and walked at every phase report.
void PhaseReportFreeSpace(benchmark::State& bench) {
  constexpr uint64_t Clusters = 16 * 1024 * 1024;
  auto volume = std::make_shared<testsupport::BitmapVolume>(Clusters);
  const int layout = static_cast<int>(bench.range(0));
  if (layout == 1) volume->SetUsed(0, Clusters);
  if (layout == 2) {
    // Files of 1 to 2,048 clusters with gaps of 0 to 63 between them.
    uint64_t seed = 1;
    // The fixed seed gives the same layout on every run, with the 64-bit product wrapping around
    // by design. A length of at least 1 means the loop moves on each time, and a gap of 0 makes
    // two files one used stretch.
    for (uint64_t lcn = 0; lcn < Clusters;) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const uint64_t length = 1 + (seed >> 33) % 2048;
      volume->SetUsed(lcn, std::min(Clusters, lcn + length));
      lcn += length + (seed >> 20) % 64;
    }
  }
  posix::ResetHost();
  if (posix::AddDrive(L'C', DRIVE_FIXED, false, volume) != 0) {
    bench.SkipWithError("cannot install the volume");
    return;
  }
  DefragState state{};
  state.VolumeDeviceHandle =
      CreateFileW(L"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  state.Excludes[1] = {Clusters / 4, Clusters / 4 + 65536};  // an MFT zone
  for (auto _ : bench) {
    ComputeFreeSpaceStatistics(&state);
    benchmark::DoNotOptimize(state.GapCount);
  }
  // Holds the result of the last iteration; the volume does not change between them.
  bench.counters["gaps"] = static_cast<double>(state.GapCount);
  bench.counters["clusters_per_second"] =
      benchmark::Counter(static_cast<double>(Clusters) * bench.iterations(), benchmark::Counter::kIsRate);
  CloseHandle(state.VolumeDeviceHandle);
  posix::ResetHost();
}
// 0: all free, 1: all used, 2: files and gaps.
BENCHMARK(PhaseReportFreeSpace)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 100,000 and 1,000,000 files in 1,000 and 4,000 directories.
BENCHMARK(AnalyseVolume)->Args({1000, 100})->Args({4000, 250})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
