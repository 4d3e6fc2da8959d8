// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/make_image/ntfs_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
}
// The library's headers define these as macros.
#undef min
#undef max

namespace make_image {

namespace {

// Makes NTFS images by running mkntfs on a sparse file, mounting it with ntfs-3g and writing files
// through the mount. BuildVolume keeps the order that matters: format, mount, fill, stop the
// driver, and only then read the volume back with the library. Filler and ReadBack share a list of
// items: the filler records names, sizes and hashes as it writes, and the reader adds the clusters
// they ended up in. MakeNtfsImage builds an unpartitioned volume straight in the output file. With
// partitions, it writes the table first, builds each volume in a file of its own, copies that into
// place and deletes it.
constexpr uint64_t kSector = 512;

// Steps the state by a fixed odd constant and mixes the result, so a seed fixes the whole
// sequence. The filler takes names' parents, sizes and keys from one sequence: an added or dropped
// draw changes everything drawn after it.
struct Rng {
  uint64_t State;
  uint64_t Next() {
    uint64_t z = (State += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n of 0 it returns 0 without a draw, which avoids a division by zero.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
};

// Runs a program with its arguments (no shell), its output discarded. Its exit status, -1 if it
// could not be started.
int Run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    // execvp wants a null-terminated array. The pointers borrow the strings of argv, which outlive
    // the call.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, so the parent sees 127. _exit leaves the output buffers
    // copied from the parent alone; exit would flush them a second time.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The ntfs-3g driver serving a volume file on a folder. It runs in the foreground as our child, so
// that once it has ended after the unmount every byte it wrote is in the file.
class Server {
 public:
  // Returns true only once the mount can be seen, so the caller may write at once. The folder must
  // exist already. Its parent's device number is taken before the fork, as the value the loop
  // compares against.
  bool Start(const std::string& volume, const std::string& point, std::string& error) {
    struct stat parent {};
    if (stat((point + "/..").c_str(), &parent) != 0) {
      error = "cannot see " + point;
      return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
      error = std::string("fork: ") + strerror(errno);
      return false;
    }
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      execlp("ntfs-3g", "ntfs-3g", "-o", "no_detach", volume.c_str(), point.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    point_ = point;
    // Mounted once the folder is another file system than its parent.
    for (int tries = 0; tries < 1000; ++tries) {
      struct stat now {};
      if (stat(point.c_str(), &now) == 0 && now.st_dev != parent.st_dev) return true;
      int status = 0;
      // WNOHANG only looks whether the driver has already ended. If so it has been reaped, and
      // pid_ is reset so that Stop neither signals nor waits for a process that is gone.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = "ntfs-3g could not mount the volume (is FUSE available?)";
        return false;
      }
      usleep(10000);
    }
    error = "ntfs-3g did not mount the volume in time";
    Stop();
    return false;
  }
  // Unmounts and waits for the driver to end. True needs both a successful unmount and exit status
  // 0, or nothing to stop, so a second call is harmless. fusermount is the second attempt when
  // umount fails.
  bool Stop() {
    if (pid_ <= 0) return true;
    bool ok = Run({"umount", point_}) == 0 || Run({"fusermount", "-u", point_}) == 0;
    // Without an unmount the driver would go on serving, and the waitpid below would not return.
    if (!ok) kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Covers the early ways out. It drops the result, so a caller that needs to know whether the
  // driver ended well calls Stop itself.
  ~Server() { Stop(); }

 private:
  pid_t pid_ = -1;
  std::string point_;
};

// One name written on the volume, with what the manifest says of it.
struct Item {
  bool Folder = false;
  // An empty Path marks an item whose file was removed. It stays in the list until the end of
  // Fill, because other lists hold indexes into it.
  std::string Path, ShortPath;
  // Size is what has been written so far, and Hash covers exactly those bytes. It starts at the
  // FNV-1a offset basis, which is therefore the hash of an empty file.
  uint64_t Key = 0, Size = 0, Hash = 0xcbf29ce484222325ull;
  bool Text = false;  // compressible lines instead of noise
};

// Fills a mounted volume through ordinary file calls and notes each name in the caller's list.
// Items are passed around by index, with SIZE_MAX for the root, because adding an item may move
// the list in memory.
class Filler {
 public:
  Filler(const ImageOptions& options, uint64_t seed, uint32_t cluster, uint64_t volumeBytes, const std::string& root)
      : options_(options),
        rng_{seed},
        cluster_(cluster),
        volumeBytes_(volumeBytes),
        unit_(std::max<uint64_t>(cluster, 4096)),
        root_(root + "/") {}

  // The order of the steps shapes the layout: files grown by turns first, then holes, then the
  // files that drop into them. Filling into the MFT zone comes last because it runs the volume out
  // of space. Stops at the first failure with the reason in error.
  bool Fill(std::vector<Item>& items, std::string& error) {
    items_ = &items;
    const uint32_t dirs = options_.Dirs >= 0 ? uint32_t(options_.Dirs) : options_.Files / 12;
    std::vector<size_t> folders{SIZE_MAX};  // SIZE_MAX: the root
    for (uint32_t d = 0; d < dirs; ++d) {
      // The list starts with just the root, so the first folder goes there and later ones may nest
      // under any made before.
      const size_t parent = folders[rng_.Below(folders.size())];
      std::string name = d % 4 == 0   ? "Ünïcödé 日本 " + std::to_string(d)
                         : d % 4 == 1 ? "DIR" + std::to_string(d)
                                      : "a folder with a long name " + std::to_string(d);
      if (!Folder(parent, name)) return Fail(error, "mkdir " + name);
      folders.push_back(items.size() - 1);
    }

    // The files, and which of them grow by turns between the others.
    struct Planned {
      size_t Parent;
      std::string Name, Dos;
      uint64_t Size;
      bool Grown;
    };
    std::vector<Planned> planned;
    for (uint32_t k = 0; k < options_.Files; ++k) {
      Planned p;
      p.Parent = folders[rng_.Below(folders.size())];
      if (k % 5 == 0) {
        p.Name = "F" + std::to_string(k) + ".TXT";
      } else if (k % 5 == 1) {
        p.Name = "résumé " + std::to_string(k) + ".doc";
      } else {
        p.Name = "file with a rather long name " + std::to_string(k) + ".dat";
        // Two of five files have the long name, and one of those also gets a DOS name of its own:
        // file 7 becomes FW000007.DAT.
        if (k % 5 == 2) {
          char dos[16];
          std::snprintf(dos, sizeof dos, "FW%06u.DAT", k % 1000000);
          p.Dos = dos;
        }
      }
      // File 0 is the empty one. With a unit of 4096 the others stay below 48 KiB, and every 17th
      // below 240 KiB.
      p.Size = k == 0 ? 0 : unit_ * rng_.Below(k % 17 == 0 ? 60 : 12) + rng_.Below(unit_);
      // A file needs two units to be worth splitting. With Fragment at 0.3 the draws 0 to 299 of
      // 1000 pass; 0 splits none and 1 splits each file that is large enough.
      p.Grown = p.Size >= 2 * unit_ && double(rng_.Below(1000)) < options_.Fragment * 1000;
      planned.push_back(p);
    }
    std::vector<size_t> grown, fillers;
    // The driver starts each new file some 4096 clusters after the one before: a file grows into the
    // next one only past that. On a volume of many clusters some grown files are made that big, with
    // an eighth of the volume at most; on the others the new files soon come round to the start.
    const uint64_t past = 4096 * cluster_ + 3 * unit_;
    // For 1 GiB with 4 KiB clusters there are 262144 clusters and a budget of 128 MiB. past is
    // 16789504 bytes, so at most seven files are made that big. A 64 MiB volume has 16384 such
    // clusters and gets no budget.
    uint64_t budget = volumeBytes_ / cluster_ > 65536 ? volumeBytes_ / 8 : 0;
    for (Planned& p : planned)
      if (p.Grown && budget >= past) {
        p.Size = std::max(p.Size, past);
        budget -= p.Size;
      }
    for (size_t i = 0; i < planned.size(); ++i)
      if (planned[i].Grown) {
        if (!File(planned[i].Parent, planned[i].Name)) return Fail(error, "create " + planned[i].Name);
        planned[i].Parent = items.size() - 1;  // from now on: the item
        grown.push_back(i);
      }
    // Interleaved writers: each grown file gets a piece in turn, with small files put between.
    for (bool more = true; more;) {
      // Stays false in the round where each grown file has its full size, which ends the loop.
      more = false;
      for (size_t i : grown) {
        // Taken anew for each file: creating the filler below adds to items and may move them.
        // Append adds none, so the reference holds within this turn.
        Item& item = items[planned[i].Parent];
        if (item.Size >= planned[i].Size) continue;
        // Pieces of a few units, larger for the files made big: about thirty pieces each at most.
        const uint64_t step = std::max(unit_, planned[i].Size / 30 / unit_ * unit_);
        // For a file of 16789504 bytes and a unit of 4096 the step is 136 units, or 557056 bytes,
        // and a piece is one to three steps. A 40 KiB file rounds down to 0 and takes the unit.
        // The remainder caps the last piece.
        const uint64_t piece = std::min(planned[i].Size - item.Size, step * (1 + rng_.Below(3)));
        if (!Append(item, piece)) return Fail(error, "write " + item.Path);
        more = true;
      }
      if (more && !File(SIZE_MAX, "filler " + std::to_string(fillers.size()) + ".tmp")) return Fail(error, "filler");
      if (more) {
        fillers.push_back(items.size() - 1);
        if (!Append(items.back(), unit_ * (1 + rng_.Below(2)))) return Fail(error, "write filler");
      }
    }
    // Every other filler removed: holes that the files written next fill.
    for (size_t f = 0; f < fillers.size(); f += 2) {
      if (unlink((root_ + items[fillers[f]].Path).c_str()) != 0) return Fail(error, "remove filler");
      // Only the name is cleared. Erasing the item would shift the indexes that planned and
      // fillers hold.
      items[fillers[f]].Path.clear();
    }
    for (Planned& p : planned) {
      if (p.Grown) continue;
      // These are written in one go, after the holes exist. For the empty file Append has nothing
      // to write and succeeds.
      if (!File(p.Parent, p.Name) || !Append(items.back(), p.Size)) return Fail(error, "write " + p.Name);
      // The same switch as for the grown files: from here on each Parent is the index of the
      // file's item, as the DOS names and the hard link below expect.
      p.Parent = items.size() - 1;
    }
    for (const Planned& p : planned) {
      if (p.Dos.empty()) continue;
      Item& item = items[p.Parent];
      if (setxattr((root_ + item.Path).c_str(), "system.ntfs_dos_name", p.Dos.data(), p.Dos.size(), 0) != 0)
        return Fail(error, "DOS name of " + item.Path);
      // Only the last part is replaced: "DIR1/file with a rather long name 7.dat" becomes
      // "DIR1/FW000007.DAT". Folders are given no DOS name here, so their part keeps the long
      // name.
      item.ShortPath = item.ShortPath.substr(0, item.ShortPath.size() - Leaf(item.ShortPath).size()) + p.Dos;
    }

    // The second file is the one to be linked. With a single file 1 % 1 picks that one; with none
    // the list is empty and the remainder is never taken.
    if (!Specials(planned.empty() ? std::vector<size_t>{} : std::vector<size_t>{planned[1 % planned.size()].Parent},
                  error))
      return false;
    if (options_.BigFileBytes != 0 && (!File(SIZE_MAX, "big.bin") || !Append(items.back(), options_.BigFileBytes)))
      return Fail(error, "write big.bin");
    if (options_.IntoMftZone) FillIntoMftZone();
    // The removed fillers leave no entry.
    std::vector<Item> kept;
    // Safe to close the gaps now, as no index into items is used after this.
    for (Item& item : items)
      if (!item.Path.empty()) kept.push_back(std::move(item));
    items = std::move(kept);
    return true;
  }

 private:
  static std::string Leaf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // Reads errno, so it belongs directly after the call that failed. Returns false so that callers
  // can return its result.
  bool Fail(std::string& error, const std::string& what) {
    error = what + " through ntfs-3g failed: " + strerror(errno);
    return false;
  }
  // Builds the path of a name inside an item's folder, from either its long or its short path. A
  // name in the root stands alone, without a leading slash.
  std::string Below(size_t parent, const std::string& name, bool shortPath) const {
    if (parent == SIZE_MAX) return name;
    return ((*items_)[parent].*(shortPath ? &Item::ShortPath : &Item::Path)) + "/" + name;
  }
  // The item is listed even when mkdir fails; callers then give up on the whole volume.
  bool Folder(size_t parent, const std::string& name) {
    Item item;
    item.Folder = true;
    item.Path = Below(parent, name, false);
    item.ShortPath = Below(parent, name, true);
    items_->push_back(item);
    return mkdir((root_ + item.Path).c_str(), 0755) == 0;
  }
  // Makes an empty file and draws the key its contents will come from. O_EXCL turns a name used
  // twice into an error instead of a second item for one file. The item is added before the file
  // is opened, so items.back() is this file even after a failure, which FillIntoMftZone relies on.
  bool File(size_t parent, const std::string& name, bool text = false) {
    Item item;
    item.Path = Below(parent, name, false);
    item.ShortPath = Below(parent, name, true);
    item.Key = rng_.Next();
    item.Text = text;
    items_->push_back(item);
    const int fd = open((root_ + item.Path).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && close(fd) == 0;
  }
  // Appends `bytes` of the item's contents, or only moves its end past a hole.
  bool Append(Item& item, uint64_t bytes, bool hole = false) {
    // Opens and closes the file on each call, so the appends to several files reach the driver in
    // turns. Size moves on only when the whole piece was written.
    const int fd = open((root_ + item.Path).c_str(), O_WRONLY);
    if (fd < 0) return false;
    std::vector<uint8_t> buffer;
    bool ok = true;
    for (uint64_t done = 0; ok && done < bytes;) {
      // At most 1 MiB in memory at a time, however large the file.
      const size_t n = size_t(std::min<uint64_t>(bytes - done, 1 << 20));
      buffer.assign(n, 0);
      if (!hole && item.Text) {
        for (size_t i = 0; i < n; ++i) {
          const uint64_t at = item.Size + done + i;
          // Lines of 63 equal letters and a newline, the letter moving on by 7 each line: with a
          // key divisible by 26 they go a, h, o. The position counts from the start of the file,
          // so pieces join without a seam.
          buffer[i] = at % 64 == 63 ? '\n' : uint8_t('a' + (at / 64 * 7 + item.Key) % 26);
        }
      } else if (!hole) {
        FillContent(item.Key, item.Size + done, buffer.data(), n);
      }
      if (!hole) ok = pwrite(fd, buffer.data(), n, off_t(item.Size + done)) == ssize_t(n);
      // For a hole the buffer is still zeros, which is what a reader gets there, so the hash
      // matches the file as read.
      item.Hash = Fnv1a64(buffer.data(), n, item.Hash);
      done += n;
    }
    // Nothing was written for the hole; moving the end is what gives the file its new size.
    if (ok && hole) ok = ftruncate(fd, off_t(item.Size + bytes)) == 0;
    if (ok) item.Size += bytes;
    // close comes first so that it runs after a failed write as well.
    return close(fd) == 0 && ok;
  }

  // Files written until the volume is full: the driver puts the last ones in the MFT zone, which it
  // keeps free while it can. Every other one is removed again, so that there is room outside it.
  void FillIntoMftZone() {
    std::vector<Item>& items = *items_;
    std::vector<size_t> zone;
    for (;;) {
      const std::string name = "zone filler " + std::to_string(zone.size()) + ".tmp";
      const bool created = File(SIZE_MAX, name);
      // A failure here is the expected way out of the loop, not an error. Each filler is 16 units,
      // 64 KiB with 4 KiB clusters.
      if (created && Append(items.back(), 16 * unit_)) {
        zone.push_back(items.size() - 1);
        continue;
      }
      // Full: the last one may hold part of its bytes, or not be there at all.
      unlink((root_ + items.back().Path).c_str());
      items.back().Path.clear();
      break;
    }
    // z counts through zone, whose values are indexes into items. Of five fillers 0, 2 and 4 go,
    // while 1 and 3 stay and are listed like other files.
    for (size_t z = 0; z < zone.size(); z += 2) {
      unlink((root_ + items[zone[z]].Path).c_str());
      items[zone[z]].Path.clear();
    }
  }

  // Adds the unusual cases: a sparse file, a large folder, hard links and compressed files. linked
  // holds indexes of finished items, since a link copies their size and hash as they stand.
  bool Specials(const std::vector<size_t>& linked, std::string& error) {
    std::vector<Item>& items = *items_;
    // Sparse: data between holes that hold no clusters.
    if (!File(SIZE_MAX, "sparse.bin")) return Fail(error, "create sparse.bin");
    const size_t sparse = items.size() - 1;
    const uint64_t hole = std::max<uint64_t>(1 << 20, 16 * uint64_t(cluster_));
    // With 4 KiB clusters: a 1 MiB hole, 12288 bytes, another 1 MiB hole and 4196 bytes, 2113636
    // in all. Ending on data leaves the last cluster partly used.
    if (!Append(items[sparse], hole, true) || !Append(items[sparse], 3 * uint64_t(cluster_)) ||
        !Append(items[sparse], hole, true) || !Append(items[sparse], uint64_t(cluster_) + 100))
      return Fail(error, "write sparse.bin");
    // A folder of many names: its index no longer fits in its record.
    if (!Folder(SIZE_MAX, "Many names")) return Fail(error, "mkdir Many names");
    const size_t many = items.size() - 1;
    // The 120 files hold 200 to 557 bytes each, so it is the names that take the room here.
    for (int n = 0; n < 120; ++n)
      if (!File(many, "a name long enough to fill index blocks soon, number " + std::to_string(n) + ".txt") ||
          !Append(items.back(), 200 + uint64_t(n) * 3))
        return Fail(error, "write in Many names");
    // Hard links: another name in another folder, listed as its own entry.
    for (size_t target : linked) {
      // A copy, as push_back below may move the list. It keeps the key, size and hash, because
      // both names lead to the same contents.
      Item link = items[target];
      const std::string name = "another name of " + Leaf(link.Path);
      link.Path = Below(many, name, false);
      link.ShortPath = Below(many, name, true);
      if (::link((root_ + items[target].Path).c_str(), (root_ + link.Path).c_str()) != 0)
        return Fail(error, "link " + link.Path);
      items.push_back(link);
    }
    // Compressed: files made in a folder with the compressed attribute, two of them written by turns.
    if (cluster_ <= 4096) {
      if (!Folder(SIZE_MAX, "Compressed")) return Fail(error, "mkdir Compressed");
      const size_t folder = items.size() - 1;
      const std::string path = root_ + items[folder].Path;
      uint32_t attributes = 0;
      // The flags are read first and written back with one bit added, which keeps the others. The
      // folder must carry the bit before files are made in it, since they inherit it then.
      if (getxattr(path.c_str(), "system.ntfs_attrib", &attributes, sizeof attributes) != sizeof attributes)
        return Fail(error, "attributes of Compressed");
      attributes |= 0x800;  // FILE_ATTRIBUTE_COMPRESSED
      if (setxattr(path.c_str(), "system.ntfs_attrib", &attributes, sizeof attributes, 0) != 0)
        return Fail(error, "compress Compressed");
      if (!File(folder, "text one.txt", true) || !File(folder, "text two.txt", true) ||
          !File(folder, "noise.bin", false))
        return Fail(error, "create in Compressed");
      // The three files just made are the last three items, so their indexes are one to one + 2.
      const size_t one = items.size() - 3;
      for (int round = 0; round < 4; ++round)
        for (size_t f = one; f < one + 3; ++f)
          if (!Append(items[f], 16 * uint64_t(cluster_) + 300)) return Fail(error, "write " + items[f].Path);
    }
    return true;
  }

  // Held by reference, so the options must outlive the filler.
  const ImageOptions& options_;
  Rng rng_;
  uint64_t cluster_, volumeBytes_;
  // Sizes go by at least 4 KiB: smaller data stays resident in its record and takes no cluster.
  uint64_t unit_;
  std::string root_;
  // Set by Fill; the private helpers work on it and must not run before.
  std::vector<Item>* items_ = nullptr;
};

// Fragments and the first cluster of each item, and the volume's figures, read back with the library.
bool ReadBack(const std::string& volumePath, const std::vector<Item>& items, uint32_t partition, ImageResult& result,
              VolumeSummary& summary, std::string& error) {
  // Keeps the library's own messages off the terminal.
  ntfs_log_clear_levels(UINT32_MAX);
  ntfs_volume* vol = ntfs_mount(volumePath.c_str(), NTFS_MNT_RDONLY);
  if (!vol) {
    error = std::string("the new volume cannot be read back: ") + strerror(errno);
    return false;
  }
  summary.Kind = "NTFS";
  summary.SectorsPerCluster = vol->cluster_size / 512;
  summary.Clusters = uint32_t(vol->nr_clusters);
  // One bit per cluster, rounded up to whole bytes: 10 clusters need 2.
  std::vector<uint8_t> bitmap(size_t((vol->nr_clusters + 7) / 8));
  bool ok = ntfs_attr_pread(vol->lcnbmp_na, 0, s64(bitmap.size()), bitmap.data()) == s64(bitmap.size());
  bool previousFree = false;
  for (int64_t c = 0; ok && c < vol->nr_clusters; ++c) {
    // The lowest bit comes first, and a set bit means in use: cluster 10 is bit 2 of byte 1.
    const bool isFree = !((bitmap[size_t(c / 8)] >> (c % 8)) & 1);
    summary.FreeClusters += isFree;
    // Counted where a free run begins: free, free, used, free gives three free clusters in two
    // gaps.
    summary.FreeGaps += isFree && !previousFree;
    previousFree = isFree;
  }
  summary.UsedClusters = summary.Clusters - summary.FreeClusters;
  for (const Item& item : items) {
    if (!ok) break;
    ntfs_inode* ni = ntfs_pathname_to_inode(vol, nullptr, item.Path.c_str());
    if (!ni) {
      error = "cannot find " + item.Path + " again";
      ok = false;
      break;
    }
    ManifestEntry entry;
    entry.IsDirectory = item.Folder;
    entry.Partition = partition;
    entry.Size = item.Folder ? 0 : item.Size;
    entry.Hash = item.Folder ? 0 : item.Hash;
    entry.Path = item.Path;
    entry.ShortPath = item.ShortPath;
    // A folder's clusters are those of its index blocks, in the attribute named $I30. A small
    // folder keeps its index in its record and has no such attribute, so na is null and it shows 0
    // fragments.
    ntfs_attr* na = item.Folder ? ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4)
                                : ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    // Resident data lies in the file's record and has no runs; Fragments and FirstCluster then
    // stay 0.
    if (na && NAttrNonResident(na) && ntfs_attr_map_whole_runlist(na) == 0) {
      LCN next = -1;
      for (const runlist_element* rl = na->rl; rl && rl->length; ++rl) {
        // A negative cluster number marks a hole. It leaves next alone, so runs at 100 to 103 and
        // 104 to 105 with a hole between count as one fragment, while 100 to 103 and then 200
        // count as two.
        if (rl->lcn < 0) continue;
        if (entry.Fragments == 0) entry.FirstCluster = uint32_t(rl->lcn);
        if (rl->lcn != next) ++entry.Fragments;
        next = rl->lcn + rl->length;
      }
    }
    // The attribute belongs to the inode and the inode to the volume, so they are closed in that
    // order.
    if (na) ntfs_attr_close(na);
    ntfs_inode_close(ni);
    if (item.Folder) {
      ++summary.DirCount;
      summary.FragmentedDirs += entry.Fragments > 1;
    } else {
      ++summary.FileCount;
      summary.EmptyFiles += item.Size == 0;
      summary.FragmentedFiles += entry.Fragments > 1;
    }
    // A name in the root has depth 1 and each slash adds one: "a/b" is 2 deep. Files count as well
    // as folders.
    uint32_t depth = 1;
    for (char c : item.Path) depth += c == '/';
    summary.MaxDepth = std::max(summary.MaxDepth, depth);
    result.Entries.push_back(entry);
  }
  ntfs_umount(vol, FALSE);
  return ok;
}

// Makes one complete volume in a file of its own and appends its items to result. The summary's
// offset and sector count are left to the caller, who knows where the volume goes.
bool BuildVolume(const ImageOptions& options, const std::string& volumePath, uint64_t bytes, uint64_t seed,
                 uint32_t partition, ImageResult& result, VolumeSummary& summary, std::string& error) {
  // Any old contents are dropped and only the size is set, so the file starts as one large hole.
  const int fd = open(volumePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0 || close(fd) != 0) {
    error = "cannot create " + volumePath + ": " + strerror(errno);
    return false;
  }
  // -F is needed because the target is a plain file and not a block device. -f skips zeroing the
  // volume, which keeps the file sparse.
  std::vector<std::string> mkntfs = {"mkntfs", "-q", "-F", "-f", "-L", options.Label};
  if (options.ClusterBytes != 0) {
    mkntfs.push_back("-c");
    mkntfs.push_back(std::to_string(options.ClusterBytes));
  }
  mkntfs.push_back(volumePath);
  if (Run(mkntfs) != 0) {
    error = "mkntfs failed on " + volumePath + " (is it installed? is the cluster size 512 B to 64 KiB?)";
    return false;
  }
  // The cluster size mkntfs chose, from the boot sector.
  uint8_t boot[kSector] = {};
  const int in = open(volumePath.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = in >= 0 && pread(in, boot, kSector, 0) == ssize_t(kSector);
  if (in >= 0) close(in);
  // Up to 128 the byte is a count of sectors; above that it stands for a power of two, 2^(256 -
  // byte). With 512-byte sectors 8 gives 4096-byte clusters, and 248 gives 256 sectors, or 128
  // KiB.
  const uint32_t perCluster = boot[13] <= 128 ? boot[13] : 1u << (256 - boot[13]);
  const uint32_t cluster = uint32_t(boot[11] | boot[12] << 8) * perCluster;
  if (!read || cluster == 0) {
    error = "the new volume's boot sector cannot be read";
    return false;
  }
  char point[] = "/tmp/make_image-ntfs-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so point must be a writable array.
  if (!mkdtemp(point)) {
    error = std::string("cannot make a mount folder: ") + strerror(errno);
    return false;
  }
  std::vector<Item> items;
  bool ok = false;
  {
    // The inner block ends the server before rmdir, which cannot remove a folder while it is a
    // mount point.
    Server server;
    if (server.Start(volumePath, point, error)) {
      ok = Filler(options, seed, cluster, bytes, point).Fill(items, error);
      // Stop stands first so that it runs after a failed Fill too; the message from Fill is then
      // kept.
      if (!server.Stop() && ok) {
        error = "ntfs-3g did not end cleanly";
        ok = false;
      }
    }
  }
  rmdir(point);
  // The driver has ended by now, so the library reads a file that nothing else is writing.
  return ok && ReadBack(volumePath, items, partition, result, summary, error);
}

// Copies what a volume file holds into the disk at `offset`, its holes left as holes.
bool Splice(const std::string& volumePath, int disk, uint64_t offset, std::string& error) {
  const int fd = open(volumePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + volumePath;
    return false;
  }
  // The holes need no zeros written: the disk file was extended by ftruncate and reads as zeros
  // there. This holds only while nothing else has written to that range.
  std::vector<uint8_t> buffer(1 << 20);
  bool ok = true;
  off_t at = 0;
  for (;;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // no data after `at`
    // The end of the file counts as a hole, so a last stretch of data has an end as well.
    const off_t end = lseek(fd, data, SEEK_HOLE);
    for (off_t p = data; ok && p < end;) {
      const ssize_t n = pread(fd, buffer.data(), size_t(std::min<off_t>(end - p, off_t(buffer.size()))), p);
      // A short read only makes the loop go round again. Reading nothing before end, or writing
      // less than was read, stops the copy.
      ok = n > 0 && pwrite(disk, buffer.data(), size_t(n), off_t(offset) + p) == n;
      p += n > 0 ? n : 0;
    }
    if (!ok) break;
    at = end;
  }
  close(fd);
  if (!ok) error = std::string("cannot copy the volume into the disk: ") + strerror(errno);
  return ok;
}

// The CRC-32 that GPT uses, bit by bit with the reflected polynomial: "123456789" gives
// 0xCBF43926. The inner mask is all ones when the low bit is set and zero otherwise.
uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Lowest byte first on any host: 0x00010000 is stored as 00 00 01 00.
void Le32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
void Le64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(v >> (8 * i));
}

// A protective MBR, the GPT header and its 128 entries at the start, and their copies at the end.
bool WriteGpt(int disk, uint64_t sectors, const std::vector<std::pair<uint64_t, uint64_t>>& parts, uint64_t seed) {
  std::vector<uint8_t> mbr(kSector, 0);
  mbr[446 + 4] = 0xEE;
  Le32(&mbr[446 + 8], 1);
  // The protective entry covers the disk after its first sector. The field has 32 bits, so a
  // larger disk gets the highest value.
  Le32(&mbr[446 + 12], uint32_t(std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  // Microsoft basic data, as Windows gives NTFS partitions.
  const uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  Rng rng{seed ^ 0x6770u};
  // 128 entries of 128 bytes fill 32 sectors, LBA 2 to 33, which makes 34 the first usable one.
  std::vector<uint8_t> entries(128 * 128, 0);
  for (size_t p = 0; p < parts.size(); ++p) {
    uint8_t* e = &entries[p * 128];
    std::memcpy(e, basicData, 16);
    Le64(e + 16, rng.Next());
    Le64(e + 24, rng.Next());
    Le64(e + 32, parts[p].first);
    // GPT stores the last sector, not the length: 2048 sectors from 2048 end at 4095.
    Le64(e + 40, parts[p].first + parts[p].second - 1);
    const std::string name = "NTFS " + std::to_string(p + 1);
    // Names are UTF-16LE. These are plain ASCII, so every second byte stays zero.
    for (size_t i = 0; i < name.size(); ++i) e[56 + 2 * i] = uint8_t(name[i]);
  }
  const uint32_t entriesCrc = Crc32(entries.data(), entries.size());
  const uint64_t last = sectors - 1;
  // Both headers come from here and differ in their own place, the other's place and where their
  // entries start. On a disk of 131072 sectors last is 131071, the usable range ends at 131038 and
  // the second set of entries starts at 131039.
  auto header = [&](uint64_t self, uint64_t other, uint64_t entriesAt) {
    std::vector<uint8_t> h(kSector, 0);
    std::memcpy(&h[0], "EFI PART", 8);
    Le32(&h[8], 0x00010000);
    Le32(&h[12], 92);
    Le64(&h[24], self);
    Le64(&h[32], other);
    Le64(&h[40], 34);
    Le64(&h[48], last - 33);
    // Built inside the lambda so that it restarts for each header: both copies must carry the same
    // disk GUID.
    Rng guid{seed ^ 0x6469736bu};
    Le64(&h[56], guid.Next());
    Le64(&h[64], guid.Next());
    Le64(&h[72], entriesAt);
    Le32(&h[80], 128);
    Le32(&h[84], 128);
    Le32(&h[88], entriesCrc);
    // Has to come last: the sum covers the 92 bytes of the header with its own field still zero.
    Le32(&h[16], Crc32(h.data(), 92));
    return h;
  };
  const std::vector<uint8_t> primary = header(1, last, 2), backup = header(last, 1, last - 32);
  return pwrite(disk, mbr.data(), kSector, 0) == ssize_t(kSector) &&
         pwrite(disk, primary.data(), kSector, off_t(kSector)) == ssize_t(kSector) &&
         pwrite(disk, entries.data(), entries.size(), off_t(2 * kSector)) == ssize_t(entries.size()) &&
         pwrite(disk, entries.data(), entries.size(), off_t((last - 32) * kSector)) == ssize_t(entries.size()) &&
         pwrite(disk, backup.data(), kSector, off_t(last * kSector)) == ssize_t(kSector);
}

}  // namespace

// Appends volumes and entries to result, numbering partitions from 1 and using 0 for a volume
// without a table.
bool MakeNtfsImage(const ImageOptions& options, const std::string& path, ImageResult& result, std::string& error) {
  if (options.SizeBytes % kSector != 0 || options.Partitions > 4) {
    error = "the size must be a multiple of 512 bytes, with at most 4 partitions";
    return false;
  }
  if (options.Partitions == 0) {
    VolumeSummary summary;
    if (!BuildVolume(options, path, options.SizeBytes, options.Seed, 0, result, summary, error)) return false;
    summary.TotalSectors = options.SizeBytes / kSector;
    result.Volumes.push_back(summary);
    return true;
  }
  const uint64_t sectors = options.SizeBytes / kSector;
  if (sectors <= 2048 + 34 + 4096) {
    error = "the disk is too small for a partition table";
    return false;
  }
  // Partitions from LBA 2048, in whole MiB, the GPT's copy left room at the end.
  const uint64_t each = (sectors - 2048 - 34) / options.Partitions / 2048 * 2048;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // start, length in sectors
  // 64 MiB in two partitions: 128990 sectors remain, 64495 each, rounded down to 63488. They start
  // at 2048 and 65536.
  for (uint32_t p = 0; p < options.Partitions; ++p) parts.push_back({2048 + p * each, each});
  const int disk = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (disk < 0 || ftruncate(disk, off_t(options.SizeBytes)) != 0) {
    error = "cannot create " + path + ": " + strerror(errno);
    if (disk >= 0) close(disk);
    return false;
  }
  bool ok = true;
  if (options.Gpt) {
    ok = WriteGpt(disk, sectors, parts, options.Seed);
  } else {
    uint8_t mbr[kSector] = {};
    for (size_t p = 0; p < parts.size(); ++p) {
      uint8_t* e = mbr + 446 + 16 * p;
      // Type 0x07 is NTFS. Start and length follow in sectors, and the cylinder fields stay zero.
      e[4] = 0x07;
      Le32(e + 8, uint32_t(parts[p].first));
      Le32(e + 12, uint32_t(parts[p].second));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ok = pwrite(disk, mbr, kSector, 0) == ssize_t(kSector);
  }
  if (!ok) error = std::string("cannot write the partition table: ") + strerror(errno);
  for (size_t p = 0; ok && p < parts.size(); ++p) {
    const std::string volumePath = path + ".part" + std::to_string(p + 1);
    VolumeSummary summary;
    // Each partition gets a seed of its own, so their contents differ: seed 1 gives 31 and 32.
    // Splice runs only when the volume was built.
    ok = BuildVolume(options, volumePath, parts[p].second * kSector, options.Seed * 31 + p, uint32_t(p + 1), result,
                     summary, error) &&
         Splice(volumePath, disk, parts[p].first * kSector, error);
    // Also done after a failure, so no partition file stays beside the image.
    unlink(volumePath.c_str());
    summary.OffsetBytes = parts[p].first * kSector;
    summary.TotalSectors = parts[p].second;
    result.Volumes.push_back(summary);
  }
  // close runs in any case, and its error is reported only when there is no earlier one to keep.
  if (close(disk) != 0 && ok) {
    error = std::string("cannot write the image: ") + strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace make_image
