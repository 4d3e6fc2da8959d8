// SPDX-License-Identifier: GPL-2.0-or-later
// Opening host images and block devices: refusing what is in use, locking, reading the partition
// table and opening each volume on it with the provider of its file system (volume_kinds.h).
#include "platform/posix/image_source.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/posix/image_users.h"
#include "platform/posix/overlay_device.h"
#include "platform/posix/partition_table.h"
#include "platform/posix/volume_kinds.h"

namespace posix {

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string ReadSysLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// The mount point of a block device number, empty when it is not mounted.
std::string MountPointOf(dev_t device) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, number, root, point;
    if (!(fields >> id >> parent >> number >> root >> point)) continue;
    if (number == wanted) return UnescapeMountField(point);
  }
  return std::string();
}

// The sysfs folder of a block device number.
std::string SysBlockDir(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A "M:m" device number file of sysfs.
bool ReadDeviceNumber(const std::string& path, dev_t* out) {
  unsigned maj = 0, min = 0;
  if (std::sscanf(ReadSysLine(path).c_str(), "%u:%u", &maj, &min) != 2) return false;
  *out = makedev(maj, min);
  return true;
}

// A device itself, or any partition on it, that is mounted: its mount point.
std::string MountedPartOf(dev_t device, std::string* part) {
  std::string point = MountPointOf(device);
  if (!point.empty()) return point;
  // The partitions of a disk are the subfolders of its sysfs folder that have a "partition" file.
  std::error_code error;
  for (const auto& child : std::filesystem::directory_iterator(SysBlockDir(device), error)) {
    const std::string dir = child.path().string();
    dev_t number = 0;
    if (ReadSysLine(dir + "/partition").empty() || !ReadDeviceNumber(dir + "/dev", &number)) continue;
    point = MountPointOf(number);
    if (!point.empty()) {
      *part = "/dev/" + child.path().filename().string();
      return point;
    }
  }
  return std::string();
}

bool IsRemovableDevice(dev_t device) { return SysfsSaysRemovable(SysBlockDir(device)); }

// The loop device that has the image as its backing file, if any: "/dev/loopN".
std::string LoopDeviceOf(const struct stat& image, dev_t* loopDevice) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    const std::string backing = ReadSysLine(entry.path().string() + "/loop/backing_file");
    struct stat st {};
    if (backing.empty() || stat(backing.c_str(), &st) != 0) continue;
    if (st.st_dev == image.st_dev && st.st_ino == image.st_ino) {
      ReadDeviceNumber(entry.path().string() + "/dev", loopDevice);
      return "/dev/" + name;
    }
  }
  return std::string();
}

// A source open in this process. Naming it again (another partition, another drive, an item) shares
// its file and its volumes: two providers over one volume would each move clusters blind to the other.
struct OpenSource {
  pid_t Owner = 0;  // a forked child is another run: it opens (and locks) for itself
  std::weak_ptr<FileHandle> File;
  bool ReadOnly = false;
  struct Window {
    uint64_t Offset = 0, Size = 0;
    uint8_t MbrType = 0;
    bool Mountable = false;  // its provider opened it the first time
  };
  std::vector<Window> Windows;
  std::vector<SourceVolume> Volumes;  // as first read; Provider kept weakly below
  std::vector<std::weak_ptr<VolumeProvider>> Providers;
};
std::mutex openMutex;
std::atomic<bool> DryRun{false};
std::map<std::pair<dev_t, ino_t>, OpenSource>& OpenSources() {
  static std::map<std::pair<dev_t, ino_t>, OpenSource> sources;
  return sources;
}

// Reads one volume on the source: the first file system of the table that recognizes it, opened
// when its provider can mount it.
SourceVolume ReadVolume(const std::shared_ptr<FileHandle>& file, uint64_t offset, uint64_t size, bool readOnly,
                        UINT driveType, int number, uint8_t mbrType) {
  std::shared_ptr<BlockDevice> device = MakeFileDevice(file, offset, size, readOnly || DryRun.load());
  if (DryRun.load() && !readOnly) {
    std::string reason;
    std::shared_ptr<BlockDevice> overlay = MakeOverlayDevice(device, &reason);
    if (!overlay) {
      SourceVolume failed;
      failed.Description = "unknown";
      failed.Error = reason;
      failed.PartitionNumber = number;
      return failed;
    }
    device = std::move(overlay);
  }
  uint8_t boot[kBootSectorBytes] = {};
  const bool readable = device->Read(0, boot, sizeof(boot)) == 0;
  const VolumeKind* kind = readable ? RecognizeVolume(boot) : nullptr;
  SourceVolume volume;
  if (kind && kind->Open) {
    static_cast<OpenedVolume&>(volume) = kind->Open(device);
  } else if (kind) {
    volume.Description = kind->Name;
  } else {
    volume.Description = "unknown";
    if (mbrType != 0) {
      char type[40];
      std::snprintf(type, sizeof(type), "partition type 0x%02X", mbrType);
      volume.Error = type;
    } else if (!readable) {
      volume.Error = "its first sector cannot be read";
    }
  }
  volume.PartitionNumber = number;
  volume.DriveType = driveType;
  volume.Offset = offset;
  return volume;
}

}  // namespace

bool SysfsSaysRemovable(const std::string& sysBlockDir) {
  // A partition's folder has no "removable" file of its own; the disk folder above it has.
  const std::string own = ReadSysLine(sysBlockDir + "/removable");
  if (!own.empty()) return own == "1";
  return ReadSysLine(sysBlockDir + "/../removable") == "1";
}

void SetDryRun(bool on) { DryRun.store(on); }

bool IsDryRun() { return DryRun.load(); }

bool IsHostImage(const std::string& hostPath) {
  struct stat st {};
  if (hostPath.empty() || stat(hostPath.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

int SplitPartitionSuffix(const std::string& source, std::string* path) {
  *path = source;
  const size_t at = source.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= source.size() ||
      source.find_first_not_of("0123456789", at + 1) != std::string::npos || IsHostImage(source))
    return 0;
  *path = source.substr(0, at);
  return std::atoi(source.c_str() + at + 1);
}

bool HoldsFileSystem(const std::string& hostPath) {
  const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  auto file = std::make_shared<FileHandle>(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 512) return false;
  std::shared_ptr<BlockDevice> device = MakeFileDevice(file, 0, static_cast<uint64_t>(st.st_size), true);
  uint8_t boot[kBootSectorBytes] = {};
  if (device->Read(0, boot, sizeof boot) != 0) return false;
  if (RecognizeVolume(boot)) return true;
  std::vector<PartitionEntry> partitions;
  return ReadPartitionTable(*device, 512, &partitions) != PartitionScheme::None;
}

bool OpenImageSource(const std::string& hostPath, std::vector<SourceVolume>* volumes, std::string* error) {
  volumes->clear();
  const std::string name = Quoted(hostPath);
  struct stat st {};
  if (stat(hostPath.c_str(), &st) != 0) {
    *error = "Cannot open " + name + ": " + std::strerror(errno);
    return false;
  }
  const bool block = S_ISBLK(st.st_mode);
  if (!block && !S_ISREG(st.st_mode)) {
    *error = "Cannot open " + name + ": it is neither an image file nor a block device";
    return false;
  }
  // Changing a mounted file system behind the kernel's back destroys it.
  if (block) {
    std::string part;
    const std::string point = MountedPartOf(st.st_rdev, &part);
    if (!point.empty()) {
      *error = "Cannot open " + name + ": " + (part.empty() ? std::string("it") : part) + " is mounted on " + point +
               "; unmount it first";
      return false;
    }
  } else {
    dev_t loop = 0;
    const std::string loopName = LoopDeviceOf(st, &loop);
    if (!loopName.empty()) {
      std::string part;
      const std::string point = loop != 0 ? MountedPartOf(loop, &part) : std::string();
      *error = "Cannot open " + name + ": it is attached to " + loopName +
               (point.empty() ? std::string() : " and mounted on " + point) + "; " +
               (point.empty() ? "detach it first" : "unmount and detach it first");
      return false;
    }
  }

  std::lock_guard<std::mutex> guard(openMutex);
  const std::pair<dev_t, ino_t> key{block ? st.st_rdev : st.st_dev, block ? 0 : st.st_ino};
  auto& openSources = OpenSources();
  for (auto it = openSources.begin(); it != openSources.end();)
    it = it->second.File.expired() || it->second.Owner != getpid() ? openSources.erase(it) : std::next(it);
  auto it = openSources.find(key);
  if (const std::shared_ptr<FileHandle> file = it != openSources.end() ? it->second.File.lock() : nullptr) {
    OpenSource& known = it->second;
    for (size_t i = 0; i < known.Volumes.size(); ++i) {
      SourceVolume volume = known.Volumes[i];
      volume.Provider = known.Providers[i].lock();
      if (!volume.Provider && known.Windows[i].Mountable) {
        // Its volume was let go while another kept the file: read it again.
        const OpenSource::Window& w = known.Windows[i];
        volume =
            ReadVolume(file, w.Offset, w.Size, known.ReadOnly, volume.DriveType, volume.PartitionNumber, w.MbrType);
        known.Providers[i] = volume.Provider;
      }
      volumes->push_back(std::move(volume));
    }
    return true;
  }

  // Read-write when allowed; a source the user may only read is mounted read-only.
  const int exclusive = block ? O_EXCL : 0;  // the kernel refuses O_EXCL while the device is in use
  bool readOnly = false;
  std::string readOnlyReason;
  // A dry run never opens a source for writing.
  int fd = open(hostPath.c_str(), (DryRun.load() ? O_RDONLY : O_RDWR) | O_CLOEXEC | exclusive);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    readOnly = true;
    readOnlyReason = std::strerror(errno);
    fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | exclusive);
  }
  if (fd < 0) {
    if (errno == EBUSY)
      *error = "Cannot open " + name + ": the device is in use (mounted or opened by another program)";
    else
      *error = "Cannot open " + name + ": " + std::strerror(errno);
    return false;
  }
  auto file = std::make_shared<FileHandle>(fd);
  if (!block && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "Cannot open " + name + ": it is locked by another run"
                                  : "Cannot open " + name + ": " + std::strerror(errno);
    return false;
  }
  // A driver in user space serving it, or a program writing it, would be changed behind its back.
  // (A block device is opened exclusively instead, which the kernel refuses while it is mounted.)
  const std::string user = block ? std::string() : OtherUserOf(st);
  if (!user.empty()) {
    *error = "Cannot open " + name + ": " + user + "; unmount it or end that program first";
    return false;
  }
  uint64_t size = 0;
  uint32_t sectorSize = 512;
  UINT driveType = DRIVE_FIXED;
  if (block) {
    unsigned long long bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      *error = "Cannot open " + name + ": its size cannot be read: " + std::strerror(errno);
      return false;
    }
    size = bytes;
    int logical = 0;
    if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 4096) sectorSize = uint32_t(logical);
    if (IsRemovableDevice(st.st_rdev)) driveType = DRIVE_REMOVABLE;
  } else {
    struct stat now {};
    if (fstat(fd, &now) != 0) {
      *error = "Cannot open " + name + ": " + std::strerror(errno);
      return false;
    }
    size = static_cast<uint64_t>(now.st_size);
  }
  if (size < 512) {
    *error = "Cannot open " + name + ": it holds " + std::to_string(size) + " bytes, too few for a volume";
    return false;
  }

  std::shared_ptr<BlockDevice> whole = MakeFileDevice(file, 0, size, true);
  std::vector<PartitionEntry> partitions;
  const PartitionScheme scheme = ReadPartitionTable(*whole, sectorSize, &partitions);
  OpenSource known;
  known.Owner = getpid();
  known.File = file;
  known.ReadOnly = readOnly;
  if (scheme == PartitionScheme::None) {
    known.Windows.push_back({0, size, 0});
    volumes->push_back(ReadVolume(file, 0, size, readOnly, driveType, 0, 0));
  } else {
    if (partitions.empty()) {
      *error = "Cannot open " + name + ": its partition table lists no partition";
      return false;
    }
    for (const PartitionEntry& entry : partitions) {
      known.Windows.push_back({entry.Offset, entry.Size, entry.MbrType});
      volumes->push_back(ReadVolume(file, entry.Offset, entry.Size, readOnly, driveType, entry.Number, entry.MbrType));
    }
  }
  for (size_t i = 0; i < volumes->size(); ++i) {
    if ((*volumes)[i].Provider) (*volumes)[i].ReadOnlyReason = readOnlyReason;
    const SourceVolume& volume = (*volumes)[i];
    known.Windows[i].Mountable = volume.Provider != nullptr;
    known.Volumes.push_back(volume);
    known.Volumes.back().Provider.reset();
    known.Providers.push_back(volume.Provider);
  }
  openSources[key] = std::move(known);
  return true;
}

std::vector<std::string> DamageReport(const std::string& source, const SourceVolume& volume) {
  std::vector<std::string> lines;
  if (volume.Problems.empty()) {
    if (!volume.ReadOnlyReason.empty())
      lines.push_back(source + " cannot be opened for writing (" + volume.ReadOnlyReason +
                      "); it was mounted read-only and nothing will be moved on it");
    return lines;
  }
  lines.push_back(source + " is damaged; it was mounted read-only and nothing will be written to it:");
  for (const std::string& problem : volume.Problems) lines.push_back("  " + problem);
  // Each file system's own repair: fsck.fat -a, fsck.exfat -y; NTFS is best checked by Windows.
  if (volume.Description == "NTFS")
    lines.push_back("Check it in Windows (chkdsk /f) or with ntfsfix (ntfsfix -n only checks).");
  else if (volume.Description == "exFAT")
    lines.push_back("Run fsck.exfat -y on it to repair it (fsck.exfat -n only checks).");
  else
    lines.push_back("Run fsck.fat -a on it to repair it (fsck.fat -n only checks).");
  return lines;
}

std::string UnmountableReason(const std::string& source, const SourceVolume& volume) {
#ifdef VANTRELO_HAVE_NTFS
  const std::string only = "; only FAT12, FAT16, FAT32, exFAT and NTFS volumes can be mounted";
#else
  const std::string only = "; only FAT12, FAT16, FAT32 and exFAT volumes can be mounted";
#endif
  // A file system whose provider looked at the volume and refused it says why.
  const VolumeKind* kind = nullptr;
  for (const VolumeKind& known : VolumeKinds())
    if (volume.Description.rfind(known.Name, 0) == 0) kind = &known;
  if (kind && kind->Open && !volume.Error.empty()) return source + " cannot be mounted: " + volume.Error;
  if (kind) return source + " holds " + volume.Description + only;
  if (!volume.Error.empty()) return source + " holds an unknown file system (" + volume.Error + ")" + only;
  return source + " holds an unknown file system" + only;
}

}  // namespace posix
