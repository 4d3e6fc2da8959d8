// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/exfat_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "platform/posix/little_endian.h"
#include "tests/support/fat_fault.h"

namespace exfatcheck {

namespace {

using fatfault::Quote;
using fatfault::RunCommand;

using posix::ReadLe16;
using posix::ReadLe32;
using posix::ReadLe64;

// Cuts line ends only, so other trailing blanks stay. The device name printed by losetup ends in a
// newline, which would split the commands it is later pasted into.
std::string Trim(const std::string& text) {
  const size_t end = text.find_last_not_of("\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// A loop device over an image with exfat-fuse mounted on a fresh folder; undone in reverse.
class FuseMount {
 public:
  // Each step records what it gained before the next one starts, so after a failure the destructor
  // undoes just the steps that worked. Callers must check Ok() before they use Folder().
  FuseMount(const std::string& image, bool readOnly) {
    const auto attached = RunCommand("losetup -f --show " + Quote(image), true);
    if (attached.Status != 0 || attached.Output.rfind("/dev/loop", 0) != 0) {
      error_ = "losetup: " + attached.Output;
      return;
    }
    device_ = Trim(attached.Output);
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a literal.
    char pattern[] = "/tmp/vantrelo-exfat-mnt-XXXXXX";
    if (!mkdtemp(pattern)) {
      error_ = "mkdtemp failed";
      return;
    }
    folder_ = pattern;
    const auto mounted = RunCommand("mount.exfat-fuse " + std::string(readOnly ? "-o ro " : "") + device_ + " " +
                                    Quote(folder_) + " >/dev/null");
    if (mounted.Status != 0) {
      error_ = "mount.exfat-fuse: " + mounted.Output;
      return;
    }
    mounted_ = true;
  }
  ~FuseMount() {
    if (mounted_) {
      // exfat-fuse writes back on unmount; retry while the kernel still calls the folder busy.
      for (int i = 0; i < 50 && RunCommand("umount " + Quote(folder_)).Status != 0; ++i) usleep(100000);
    }
    if (!folder_.empty()) rmdir(folder_.c_str());
    if (device_.empty()) return;
    RunCommand("losetup -d " + device_);
    // The kernel lets the device go only once exfat-fuse, which exits after the unmount, closed it:
    // until then the image still counts as attached.
    const std::string backing = "/sys/block/" + device_.substr(device_.rfind('/') + 1) + "/loop/backing_file";
    // For /dev/loop3 the path is /sys/block/loop3/loop/backing_file. The wait gives up after 100
    // tries of 50 ms, about five seconds.
    for (int i = 0; i < 100 && access(backing.c_str(), F_OK) == 0; ++i) usleep(50000);
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool Ok() const { return mounted_; }
  const std::string& Error() const { return error_; }
  const std::string& Folder() const { return folder_; }

 private:
  std::string device_, folder_, error_;
  bool mounted_ = false;
};

}  // namespace

// Tries the real thing once per process: formats a small image and mounts it. The answer is kept,
// so later calls cost nothing.
bool FuseAvailable() {
  static const bool available = [] {
    fatfault::ScratchDir dir;
    const std::string image = dir.File("probe.img");
    if (RunCommand("truncate -s 8M " + Quote(image) + " && mkfs.exfat " + Quote(image) + " >/dev/null").Status != 0)
      return false;
    // Declared after the scratch folder and so destroyed before it: the image is unmounted and
    // detached before its file is deleted.
    FuseMount mount(image, true);
    return mount.Ok();
  }();
  return available;
}

// Formats a fresh image and plays the steps in order through a real mount. The image is complete
// only after the return, when the mount's destructor has unmounted it and the driver has written
// back. The same steps and seed give the same file contents.
bool BuildImage(const std::string& path, uint32_t mib, uint32_t clusterKib, const std::vector<WriteStep>& steps,
                uint64_t seed, std::string* error) {
  std::remove(path.c_str());
  const auto made = RunCommand("truncate -s " + std::to_string(mib) + "M " + Quote(path) + " && mkfs.exfat -c " +
                               std::to_string(clusterKib) + "K " + Quote(path) + " >/dev/null");
  if (made.Status != 0) {
    *error = "mkfs.exfat: " + made.Output;
    return false;
  }
  FuseMount mount(path, false);
  if (!mount.Ok()) {
    *error = mount.Error();
    return false;
  }
  // State of a xorshift generator, which would stay at zero forever once there; the added 1 makes
  // seed 0 start at 1. The state runs on across the steps, so two files of equal size get
  // different bytes.
  uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
  for (const WriteStep& step : steps) {
    const std::string target = mount.Folder() + "/" + step.Path;
    if (step.Action == WriteStep::Dir) {
      if (mkdir(target.c_str(), 0755) != 0) {
        *error = "mkdir " + step.Path;
        return false;
      }
    } else if (step.Action == WriteStep::Remove) {
      // Removes a file or a whole folder tree. A target that does not exist is no error.
      std::error_code ignored;
      std::filesystem::remove_all(target, ignored);
    } else {
      std::vector<uint8_t> bytes(step.Bytes);
      for (uint8_t& b : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<uint8_t>(state >> 24);
      }
      // Append mode lets several steps name the same path. Writing other files between them is how
      // a caller gets a file whose clusters do not lie together.
      std::ofstream out(target, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        *error = "write " + step.Path;
        return false;
      }
    }
  }
  return true;
}

// Returns file contents keyed by path relative to the volume's root. Folders get no entry, so an
// empty one leaves no trace in the map. The mount is read-only, so that looking does not change
// the image.
bool ReadAllFiles(const std::string& image, std::map<std::string, std::vector<uint8_t>>* files, std::string* error) {
  files->clear();
  FuseMount mount(image, true);
  if (!mount.Ok()) {
    *error = mount.Error();
    return false;
  }
  std::error_code failed;
  for (auto it = std::filesystem::recursive_directory_iterator(mount.Folder(), failed);
       it != std::filesystem::recursive_directory_iterator(); it.increment(failed)) {
    if (failed) break;
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    (*files)[std::filesystem::relative(it->path(), mount.Folder()).string()] =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A failed step turns the iterator into the end iterator, so the loop can stop without reaching
  // its own check. Only this test tells a walk that broke off from one that finished.
  if (failed) {
    *error = "walk: " + failed.message();
    return false;
  }
  return true;
}

// Asks for both the exit status and the printed verdict, so a run that says nothing does not pass.
bool FsckResult::Clean() const { return Status == 0 && Output.find(": clean.") != std::string::npos; }

FsckResult Fsck(const std::string& image, bool repair) {
  // With -n each repair question is answered no and the image stays as it is; with -y the repairs
  // are made.
  const auto run = RunCommand("fsck.exfat " + std::string(repair ? "-y " : "-n ") + Quote(image));
  return {run.Status, run.Output};
}

// Returns the lines that none of the known patterns explain, so a message nobody foresaw fails a
// test instead of being overlooked. The patterns for half-deleted entry sets count only when the
// caller allows that state.
std::vector<std::string> UnexpectedFsckLines(const std::string& output, bool partialSetAllowed) {
  static const std::regex always[] = {
      std::regex(R"(exfatprogs version : .*)"),
      std::regex(R"(.*: (clean|corrupted|checking stopped)\. directories \d+, files \d+)"),
      std::regex(R"(.*: files corrupted \d+, files fixed \d+)"),
  };
  // What deleting one sector of a crossing entry set before the other leaves: a File entry whose
  // set no longer checks out, or the set's secondaries without their File entry.
  static const std::regex partial[] = {
      std::regex(R"(ERROR: .*: the checksum of a file is wrong at 0x[0-9a-f]+\. Delete \(y/N\)\? n)"),
      std::regex(R"(ERROR: .*: unknown entry type 0xc[01] at [0-9a-f]+ at 0x[0-9a-f]+\. Delete \(y/N\)\? n)"),
  };
  std::vector<std::string> unexpected;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    bool ok = false;
    // regex_match must cover the whole line; a known message with extra text around it is still
    // unexpected.
    for (const std::regex& pattern : always) ok = ok || std::regex_match(line, pattern);
    if (partialSetAllowed)
      for (const std::regex& pattern : partial) ok = ok || std::regex_match(line, pattern);
    if (!ok) unexpected.push_back(line);
  }
  return unexpected;
}

// Counts the places where a cluster does not follow its predecessor: 5, 6, 9, 10, 4 makes three
// fragments. An item without clusters has none.
size_t RawItem::Fragments() const {
  size_t runs = 0;
  for (size_t i = 0; i < Clusters.size(); ++i)
    if (i == 0 || Clusters[i] != Clusters[i - 1] + 1) ++runs;
  return runs;
}

// Reads the image without any exFAT driver, as an independent view of the disk. The geometry has
// to be set first, since Chain, Fat and the cluster offsets depend on it. Fails on an image under
// 512 bytes, a missing bitmap or a directory tree that Walk rejects.
bool RawExfat::Load(const std::string& path) {
  Items.clear();
  SystemClusters.clear();
  if (!fatfault::ReadFileBytes(path, &bytes_) || bytes_.size() < 512) return false;
  const uint8_t* b = bytes_.data();
  // Both sizes are stored as powers of two: 9 here gives 512 bytes per sector, and 3 in the next
  // byte gives clusters of 512 << 3 = 4096 bytes.
  BytesPerSector = 1u << b[108];
  BytesPerCluster = BytesPerSector << b[109];
  // Widened before the multiplication, because a sector number times the sector size can exceed 32
  // bits.
  FatOffset = uint64_t(ReadLe32(b + 80)) * BytesPerSector;
  HeapOffset = uint64_t(ReadLe32(b + 88)) * BytesPerSector;
  ClusterCount = ReadLe32(b + 92);
  RootCluster = ReadLe32(b + 96);
  VolumeFlags = ReadLe16(b + 106);
  PercentInUse = b[112];
  // The root directory has no entry that states its length, so its chain is followed through the
  // FAT to the end.
  const std::vector<uint32_t> root = Chain(RootCluster, 0, false);
  SystemClusters = root;
  // The allocation bitmap and the up-case table are named in the root directory.
  for (uint32_t cluster : root) {
    for (uint32_t at = 0; at < BytesPerCluster; at += 32) {
      const uint8_t* e = b + ClusterOffset(cluster) + at;
      if (e[0] != 0x81 && e[0] != 0x82) continue;
      const uint64_t length = ReadLe64(e + 24);
      const std::vector<uint32_t> clusters =
          Chain(ReadLe32(e + 20), (length + BytesPerCluster - 1) / BytesPerCluster, false);
      SystemClusters.insert(SystemClusters.end(), clusters.begin(), clusters.end());
      if (e[0] == 0x81) {
        // Starts afresh, so if the root names more than one bitmap the last one counts. Whole
        // clusters are copied, so bytes past the last real cluster's bit may follow.
        bitmap_.clear();
        for (uint32_t c : clusters)
          bitmap_.insert(bitmap_.end(), b + ClusterOffset(c), b + ClusterOffset(c) + BytesPerCluster);
      }
    }
  }
  return !bitmap_.empty() && Walk(root, "", 0);
}

// Lists the clusters from first on, count of them at most, or up to the chain's end when count is
// 0. The end mark, like any other number outside 2 to ClusterCount + 1, stops the loop. The size
// limit stops a chain that runs in a circle.
std::vector<uint32_t> RawExfat::Chain(uint32_t first, uint64_t count, bool contiguous) const {
  std::vector<uint32_t> out;
  for (uint32_t c = first; c >= 2 && c < ClusterCount + 2 && out.size() <= ClusterCount;) {
    out.push_back(c);
    if (count != 0 && out.size() == count) break;
    // A contiguous item is laid out by its length alone, and its FAT entries need not hold
    // anything meaningful.
    c = contiguous ? c + 1 : Fat(c);
  }
  return out;
}

uint32_t RawExfat::Fat(uint32_t cluster) const { return ReadLe32(bytes_.data() + FatOffset + uint64_t(cluster) * 4); }

bool RawExfat::Allocated(uint32_t cluster) const {
  // Cluster numbers start at 2, which owns bit 0. Cluster 13 gives i = 11: byte 1, bit 3. A number
  // below 2 would wrap around, so callers must not pass one.
  const uint32_t i = cluster - 2;
  return (bitmap_[i / 8] >> (i % 8)) & 1;
}

// Joins the directory's clusters into one buffer, so an entry set that crosses a cluster border
// reads like any other. The parallel list of offsets leads each 32-byte slot back to its place in
// the image.
bool RawExfat::Walk(const std::vector<uint32_t>& clusters, const std::string& prefix, int depth) {
  // Ends the descent when damaged directories contain each other.
  if (depth > 64) return false;
  std::vector<uint8_t> dir;
  std::vector<uint64_t> offsets;
  for (uint32_t c : clusters) {
    for (uint32_t at = 0; at < BytesPerCluster; at += 32) offsets.push_back(ClusterOffset(c) + at);
    dir.insert(dir.end(), bytes_.begin() + static_cast<ptrdiff_t>(ClusterOffset(c)),
               bytes_.begin() + static_cast<ptrdiff_t>(ClusterOffset(c) + BytesPerCluster));
  }
  for (size_t slot = 0; slot < offsets.size(); ++slot) {
    const uint8_t* e = dir.data() + slot * 32;
    // A zero type marks the end of the directory. Other types that are not a File entry, deleted
    // ones included, are passed over one slot at a time.
    if (e[0] == 0x00) break;
    if (e[0] != 0x85) continue;
    // The second byte counts the entries that follow the File entry, so a value of 2 means a set
    // of three slots. A set that would run past the directory's end fails the whole walk.
    const size_t count = size_t(e[1]) + 1;
    if (slot + count > offsets.size()) return false;
    const uint8_t* stream = e + 32;
    RawItem item;
    item.IsDirectory = (ReadLe16(e + 4) & 0x10) != 0;
    item.NoFatChain = (stream[1] & 2) != 0;
    item.FirstCluster = ReadLe32(stream + 20);
    item.DataLength = ReadLe64(stream + 24);
    std::u16string name;
    // The name starts in the third entry, 15 UTF-16 units to an entry. A name of 20 units takes 15
    // from one and 5 from the next; the length in the stream entry ends both loops before the
    // padding.
    for (size_t k = 2; k < count && name.size() < stream[3]; ++k)
      for (int u = 0; u < 15 && name.size() < stream[3]; ++u) name.push_back(ReadLe16(e + k * 32 + 2 + u * 2));
    std::string utf8;
    for (size_t i = 0; i < name.size(); ++i) {
      uint32_t cp = name[i];
      // Joins a surrogate pair and steps over its second half: D83D DE00 becomes 0x10000 + 0xF400
      // + 0x200 = U+1F600.
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < name.size())
        cp = 0x10000 + ((cp - 0xD800) << 10) + (name[++i] - 0xDC00);
      if (cp < 0x80) {
        utf8 += char(cp);
      } else if (cp < 0x800) {
        // For example U+00E9 becomes C3 A9.
        utf8 += char(0xC0 | (cp >> 6));
        utf8 += char(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        utf8 += char(0xE0 | (cp >> 12));
        utf8 += char(0x80 | ((cp >> 6) & 0x3F));
        utf8 += char(0x80 | (cp & 0x3F));
      } else {
        utf8 += char(0xF0 | (cp >> 18));
        utf8 += char(0x80 | ((cp >> 12) & 0x3F));
        utf8 += char(0x80 | ((cp >> 6) & 0x3F));
        utf8 += char(0x80 | (cp & 0x3F));
      }
    }
    item.Path = prefix + utf8;
    for (size_t k = 0; k < count; ++k) item.Entries.push_back(offsets[slot + k]);
    if (item.DataLength > 0)
      item.Clusters =
          Chain(item.FirstCluster, (item.DataLength + BytesPerCluster - 1) / BytesPerCluster, item.NoFatChain);
    // Added before the descent, so a folder stands ahead of its contents. The recursion works on
    // the local item, since a reference into Items would dangle once the vector grows.
    Items.push_back(item);
    if (item.IsDirectory && !Walk(item.Clusters, item.Path + "/", depth + 1)) return false;
    // The loop's own increment adds the last step: a set of three at slot 4 moves on to slot 7.
    slot += count - 1;
  }
  return true;
}

uint64_t RawExfat::UsedClusters() const {
  uint64_t used = 0;
  for (uint32_t c = 2; c < ClusterCount + 2; ++c) used += Allocated(c);
  return used;
}

// Finds clusters marked used in the bitmap that neither an item nor the system areas hold. The
// table is indexed by cluster number, hence the two spare places at its front.
std::vector<uint32_t> RawExfat::Leaked() const {
  std::vector<uint8_t> held(size_t(ClusterCount) + 2, 0);
  for (uint32_t c : SystemClusters) held[c] = 1;
  for (const RawItem& item : Items)
    for (uint32_t c : item.Clusters) held[c] = 1;
  std::vector<uint32_t> leaked;
  for (uint32_t c = 2; c < ClusterCount + 2; ++c)
    if (Allocated(c) && !held[c]) leaked.push_back(c);
  return leaked;
}

const RawItem* RawExfat::Find(const std::string& path) const {
  for (const RawItem& item : Items)
    if (item.Path == path) return &item;
  return nullptr;
}

// Returns the first cluster of the first n free ones in a row, searching upwards from the given
// cluster, or 0, which is no valid cluster number. With n = 3 and clusters 10 to 12 free, the
// count reaches 3 at 12 and the answer is 10.
uint32_t RawExfat::FreeRun(uint32_t from, uint32_t n) const {
  uint32_t length = 0;
  for (uint32_t c = std::max<uint32_t>(from, 2); c < ClusterCount + 2; ++c) {
    length = Allocated(c) ? 0 : length + 1;
    if (length == n) return c - n + 1;
  }
  return 0;
}

}  // namespace exfatcheck
