// SPDX-License-Identifier: GPL-2.0-or-later
// Console items naming host images: each FAT volume on the image gets the first free letter.
#include "platform/posix/image_items.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "platform/posix/drives.h"
#include "platform/posix/image_source.h"
#include "platform/posix/utf16_text.h"

namespace posix {

namespace {

// Turns console items that name a host image into drive items for the engine. ResolveHostItem
// splits an item into image text and trailing path, hands on the letters of an earlier mount while
// all its volumes are alive, and otherwise opens the source, gives its mountable volumes letters
// and records them in MountedImages. ItemImagePath uses the same split without mounting anything,
// and UnknownItemReason words the complaint for an item that was handed on unchanged.
bool IsDrivePath(const std::wstring& item) {
  if (item.size() >= 2 && item[1] == L':' &&
      ((item[0] >= L'A' && item[0] <= L'Z') || (item[0] >= L'a' && item[0] <= L'z')))
    return true;
  return item.rfind(L"\\\\?\\", 0) == 0 || item.rfind(L"\\\\.\\", 0) == 0;
}

// An image already mounted by an earlier item: its letters, while its volumes are still in the host.
struct MountedImage {
  std::vector<wchar_t> Letters;
  // Weak, so the record does not keep a volume alive; ResolveHostItem drops the record once one of
  // these has expired.
  std::vector<std::weak_ptr<VolumeProvider>> Providers;
};

// The source and the partition named (0: all of them).
using ImageKey = std::tuple<dev_t, ino_t, int>;

// Calls to ResolveHostItem share this map without a lock, so they must not overlap.
std::map<ImageKey, MountedImage>& MountedImages() {
  static std::map<ImageKey, MountedImage> images;
  return images;
}

// Built from what stat finds rather than from the path text, so a symbolic link and its target
// give the same key. A block device is known by the device number it stands for, whichever node
// names it. The partition takes part too: "disk.img" and "disk.img@2" have separate records.
ImageKey KeyOf(const std::string& path, int partition) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {0, 0, partition};
  if (S_ISBLK(st.st_mode)) return {st.st_rdev, 0, partition};
  return {st.st_dev, st.st_ino, partition};
}

// The rest of the item after the image, as a path on the drive: slashes become backslashes.
std::wstring DriveItem(wchar_t letter, const std::wstring& rest) {
  std::wstring item;
  item.push_back(letter);
  item.push_back(L':');
  for (wchar_t unit : rest) item.push_back(unit == L'/' ? L'\\' : unit);
  return item;
}

// An image, or one partition of one ("disk.img@2").
bool NamesHostImage(const std::string& text) {
  std::string path;
  SplitPartitionSuffix(text, &path);
  return IsHostImage(path);
}

// The image an item names: its whole text, else its text up to a ":\" or ":/" (leftmost first),
// with the rest of the item after it. *imageText stays empty when the item names no image.
void SplitImageItem(const std::wstring& item, std::wstring* imageText, std::wstring* rest) {
  imageText->clear();
  rest->clear();
  // Drive paths are ruled out before the host is asked, so "a:/x" stays a drive path even where a
  // host file named "a" exists.
  if (item.empty() || IsDrivePath(item)) return;
  // The whole text goes first because a host path may itself contain ":/", as in
  // "/data/a:/disk.img".
  if (NamesHostImage(Utf8Of(item))) {
    *imageText = item;
    return;
  }
  // For "disk.img:/docs/a.txt" the colon at 8 gives the image "disk.img" and the rest
  // "/docs/a.txt", which DriveItem makes "E:\docs\a.txt" when the letter is E. The rest keeps its
  // leading slash; without a rest the drive item is a bare "E:".
  for (size_t at = item.find(L':'); at != std::wstring::npos; at = item.find(L':', at + 1)) {
    if (at + 1 >= item.size() || (item[at + 1] != L'\\' && item[at + 1] != L'/')) continue;
    if (at > 0 && NamesHostImage(Utf8Of(item.substr(0, at)))) {
      *imageText = item.substr(0, at);
      *rest = item.substr(at + 1);
      return;
    }
  }
}

}  // namespace

std::string UnknownItemReason(const std::wstring& item) {
  // Anything starting with two backslashes leaves here, so when IsDrivePath holds below, item[0]
  // is a drive letter.
  if (item.empty() || item.rfind(L"\\\\", 0) == 0) return std::string();
  const std::string quoted = "VantreloCmd: '" + Utf8Of(item) + "'";
  if (IsDrivePath(item)) {
    const wchar_t root[] = {item[0], L':', L'\\', 0};
    if (GetDriveTypeW(root) != DRIVE_NO_ROOT_DIR) return std::string();
    // Clearing bit 0x20 makes an ASCII letter upper case: 'e' (0x65) becomes 'E' (0x45).
    return quoted + " is on drive " + static_cast<char>(item[0] & ~0x20) +
           ":, which this run does not have; name an image file or block device, or define the drive in "
           "VANTRELO_DRIVES";
  }
  // The host path part of it: the whole text, or the text before a ":/" or ":\\" as for images.
  std::string path = Utf8Of(item);
  struct stat st {};
  // The path is cut only when the whole text does not exist, and only its first colon is
  // considered. The stat after this block then judges whichever path is left.
  if (stat(path.c_str(), &st) != 0) {
    const size_t colon = path.find_first_of(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < path.size() &&
        (path[colon + 1] == '/' || path[colon + 1] == '\\')) {
      path.resize(colon);
    }
  }
  if (stat(path.c_str(), &st) != 0) {
    return quoted + " names no drive, image file or block device: " + strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return quoted + " is a folder of this machine, not a drive, image file or block device";
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    return quoted + " is " + (S_ISCHR(st.st_mode) ? "a character device" : "a special file") +
           ", not an image file or block device";
  }
  return std::string();
}

std::string ItemImagePath(const std::wstring& item) {
  std::wstring imageText;
  std::wstring rest;
  SplitImageItem(item, &imageText, &rest);
  std::string path;
  // When the item names no image, the empty text passes through the split and comes back as an
  // empty path.
  SplitPartitionSuffix(Utf8Of(imageText), &path);
  return path;
}

HostItemResult ResolveHostItem(const std::wstring& item, std::vector<std::wstring>* handOn,
                               std::vector<std::string>* announcements, std::string* message) {
  handOn->clear();
  announcements->clear();
  message->clear();
  std::wstring imageText;
  std::wstring rest;
  SplitImageItem(item, &imageText, &rest);
  if (imageText.empty()) return HostItemResult::NotAnImage;
  std::string hostPath;
  const int partition = SplitPartitionSuffix(Utf8Of(imageText), &hostPath);
  const std::string quoted = "'" + hostPath + "'";
  // SplitPartitionSuffix returns 0 both for no suffix and for "@0"; only the shortened path tells
  // them apart. Without this test "disk.img@0" would mount all partitions.
  if (hostPath != Utf8Of(imageText) && partition < 1) {
    *message = "Cannot mount " + quoted + ": partitions are counted from @1";
    return HostItemResult::Failed;
  }

  const auto key = KeyOf(hostPath, partition);
  auto& mounted = MountedImages();
  if (auto it = mounted.find(key); it != mounted.end()) {
    // One expired volume is enough to mount the image again, since its old letter would lead
    // nowhere. An empty list does not count as alive.
    bool alive = !it->second.Providers.empty();
    for (const auto& provider : it->second.Providers) alive = alive && !provider.expired();
    if (alive) {
      for (wchar_t letter : it->second.Letters) handOn->push_back(DriveItem(letter, rest));
      return HostItemResult::Mounted;
    }
    mounted.erase(it);
  }

  std::vector<SourceVolume> volumes;
  std::string error;
  if (!OpenImageSource(hostPath, &volumes, &error)) {
    *message = error;
    return HostItemResult::Failed;
  }
  if (partition != 0) {
    // One partition of the source, as VANTRELO_DRIVES names one.
    const bool partitioned = !volumes.empty() && volumes[0].PartitionNumber != 0;
    std::vector<SourceVolume> chosen;
    for (SourceVolume& volume : volumes) {
      if (volume.PartitionNumber == partition) chosen.push_back(std::move(volume));
    }
    if (chosen.empty()) {
      *message = "Cannot mount '" + hostPath + "@" + std::to_string(partition) + "': " +
                 (partitioned ? "it has no partition " + std::to_string(partition) : "it has no partition table");
      return HostItemResult::Failed;
    }
    volumes = std::move(chosen);
  }
  MountedImage record;
  std::string lastReason;
  for (const SourceVolume& volume : volumes) {
    const std::string name =
        volume.PartitionNumber == 0 ? quoted : quoted + " partition " + std::to_string(volume.PartitionNumber);
    if (!volume.Provider) {
      lastReason = UnmountableReason(name, volume);
      // With a single volume the reason travels in *message instead.
      if (volumes.size() > 1) announcements->push_back(lastReason);
      continue;
    }
    const wchar_t letter = FirstFreeLetter();
    if (letter == 0) {
      lastReason = "Cannot mount " + name + ": no drive letter is free";
      announcements->push_back(lastReason);
      // Later volumes would find no letter either, so the loop ends here, whereas a failed
      // AddDrive skips just the one volume.
      break;
    }
    const DWORD added = AddDrive(letter, volume.DriveType, volume.Provider->IsReadOnly(), volume.Provider);
    if (added != 0) {
      lastReason = "Cannot mount " + name + ": the drive letter cannot be added (error " + std::to_string(added) + ")";
      announcements->push_back(lastReason);
      continue;
    }
    std::string line = "Mounted " + name + " as ";
    line.push_back(static_cast<char>(letter));
    line += ":";
    announcements->push_back(line);
    for (std::string& damage : DamageReport(name, volume)) announcements->push_back(std::move(damage));
    record.Letters.push_back(letter);
    record.Providers.push_back(volume.Provider);
    handOn->push_back(DriveItem(letter, rest));
  }
  // One mounted volume is enough for success; the reasons for the others then stay in the
  // announcements.
  if (handOn->empty()) {
    *message = volumes.size() > 1 ? "No volume on " + quoted + " could be mounted" : lastReason;
    if (volumes.size() > 1) {
      // The partition lines say why; keep them ahead of the summary.
      std::string joined;
      for (const std::string& line : *announcements) joined += line + "\n";
      *message = joined + *message;
    }
    // These lines are already part of *message, or repeat it, and would otherwise be shown twice.
    announcements->clear();
    return HostItemResult::Failed;
  }
  // Recorded after a partial success too: while these volumes live, naming the image again returns
  // the same letters and does not retry the partitions that failed.
  mounted[key] = std::move(record);
  return HostItemResult::Mounted;
}

}  // namespace posix
