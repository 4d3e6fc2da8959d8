// SPDX-License-Identifier: GPL-2.0-or-later
// VANTRELO_DRIVES: the host of the POSIX programs, as "KEY=SOURCE[,ro][,type=...]" entries joined by ';'.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/fixture_sources.h"
#include "platform/posix/drives.h"
#include "platform/posix/drive_model.h"
#include "platform/posix/image_source.h"

namespace posix {

namespace {

// Turns the VANTRELO_DRIVES text into the drives and mount folders of the host. Each piece between
// semicolons is parsed into an Entry, its source is opened, and the volume found there goes to
// AddDrive or AddMountFolder. This happens in the order written, so a mount folder has to follow
// the drive it lies on. The entries of one build share a SourceCache, which lets several
// partitions of one image be mounted from a single opening. The first entry that fails undoes the
// whole build and leaves an empty host. Memory sources need SetFixtureLoader to be called before
// the build.
struct DriveType {
  const char* Name;
  UINT Type;
};
constexpr DriveType DriveTypes[] = {
    {"fixed", DRIVE_FIXED},   {"removable", DRIVE_REMOVABLE}, {"cdrom", DRIVE_CDROM},
    {"remote", DRIVE_REMOTE}, {"ramdisk", DRIVE_RAMDISK},
};

// Text made of blanks alone gives an empty string, because the second loop stops where the first
// one ended.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Empty pieces are kept, so the result has at least one element: "a,,b" gives "a", "" and "b", and
// an empty text gives one empty piece. ParseEntry relies on this when it reads pieces[0].
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  for (;;) {
    const size_t at = text.find(separator, begin);
    pieces.push_back(text.substr(begin, at == std::string::npos ? std::string::npos : at - begin));
    if (at == std::string::npos) return pieces;
    begin = at + 1;
  }
}

// The first conversion call measures and the second one fills the buffer. The length is passed
// explicitly, so no terminating null is counted. Empty text returns early because
// MultiByteToWideChar treats a length of zero as an error; a failed conversion also gives an empty
// string.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

FixtureLoader fixtureLoader = nullptr;  // set by the programs that link the memory volume

// A reason from another part of the layer, fitted after "entry '...': ".
std::string Continue(std::string reason) {
  // The first letter is lowered only when a lower-case letter follows: "Cannot open" becomes
  // "cannot open", while a reason that starts with an abbreviation such as "NTFS" stays as it is.
  // The casts matter because the ctype functions are undefined for negative char values.
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1])))
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// After a successful parse exactly one of Letter and Folder is set. AddEntry tells the two kinds
// of key apart by Letter being 0.
struct Entry {
  std::string Text;    // the whole entry, for messages
  char Letter = 0;     // a drive key
  std::string Folder;  // a mount folder key
  std::string Source;
  bool ReadOnly = false;
  // Separates a written type=fixed from the default in Type. Without a written type, AddEntry
  // takes the type reported for the source.
  bool HasType = false;
  UINT Type = DRIVE_FIXED;
};

// Parses one entry; false with the reason in *error.
bool ParseEntry(const std::string& text, Entry* entry, std::string* error) {
  entry->Text = text;
  // Only the first '=' divides key from source, so the later one in "C=disk.img,type=cdrom" stays
  // in the option part.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *error = "expected KEY=SOURCE";
    return false;
  }
  const std::string key = Trim(text.substr(0, equals));
  // "c", "C" and "C:" all become the letter 'C'. The size is tested first, so an empty key never
  // reaches key[0].
  if ((key.size() == 1 || (key.size() == 2 && key[1] == ':')) && IsAsciiLetter(key[0])) {
    entry->Letter = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  } else if (key.size() > 3 && IsAsciiLetter(key[0]) && key[1] == ':' && key[2] == '\\' && key.back() == '\\') {
    entry->Folder = key;
  } else {
    *error =
        "'" + key + "' is neither a drive letter (C or C:) nor a mount folder ending in a backslash (C:\\mnt\\data\\)";
    return false;
  }
  // Commas separate options and semicolons separate entries, so a source name cannot contain
  // either.
  const std::vector<std::string> pieces = Split(text.substr(equals + 1), ',');
  entry->Source = Trim(pieces[0]);
  if (entry->Source.empty()) {
    *error = "no source after '='";
    return false;
  }
  // Options ignore case and may come in any order; the last of several types wins. An empty piece,
  // as a trailing comma leaves, is refused as an unknown option.
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string option = Lower(Trim(pieces[i]));
    if (option == "ro") {
      entry->ReadOnly = true;
    } else if (option.rfind("type=", 0) == 0) {
      const std::string name = option.substr(5);
      bool known = false;
      for (const DriveType& type : DriveTypes) {
        if (name == type.Name) {
          entry->Type = type.Type;
          known = true;
        }
      }
      if (!known) {
        *error = "unknown drive type '" + name + "' (fixed, removable, cdrom, remote or ramdisk)";
        return false;
      }
      entry->HasType = true;
    } else {
      *error = "unknown option '" + Trim(pieces[i]) + "' (ro or type=...)";
      return false;
    }
  }
  return true;
}

// Gives text such as "@1 (first), @2 (second)", in the form the user has to append to the source
// name.
std::string PartitionList(const std::vector<SourceVolume>& volumes) {
  std::string list;
  for (const SourceVolume& volume : volumes) {
    if (!list.empty()) list += ", ";
    list += "@" + std::to_string(volume.PartitionNumber) + " (" + volume.Description + ")";
  }
  return list;
}

// Provider stays null for the source "none", which is a success: the drive exists without a
// volume.
struct Opened {
  std::shared_ptr<VolumeProvider> Provider;
  UINT Type = DRIVE_FIXED;
  std::vector<std::string> Problems;
};

// The sources opened while one host is built: several partitions of one image may become drives,
// but the image is opened (and locked) once and each of its volumes is mounted once.
struct SourceCache {
  using Key = std::pair<dev_t, ino_t>;
  std::map<Key, std::vector<SourceVolume>> Opened;
  // Holds the source key with the partition number, 0 for a source that is one volume without a
  // partition table.
  std::set<std::pair<Key, int>> Mounted;
};

// Identifies a source by what it is and not by its spelling, so two paths or hard links to one
// file share a key. A block device is known by its device number, which makes different device
// nodes for the same device equal too.
bool KeyOf(const std::string& path, SourceCache::Key* key) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *key = S_ISBLK(st.st_mode) ? SourceCache::Key{st.st_rdev, 0} : SourceCache::Key{st.st_dev, st.st_ino};
  return true;
}

// Opens an image file or block device, or one partition of it ("disk.img@2").
bool OpenHostSource(const std::string& source, SourceCache* cache, Opened* opened, std::string* error) {
  std::string path;
  const int partition = SplitPartitionSuffix(source, &path);
  // A path that differs from the source means a suffix was taken off. Only then is a number below
  // 1 an error; otherwise 0 means that no partition was asked for.
  if (path != source) {
    if (partition < 1) {
      *error = "partitions are counted from @1";
      return false;
    }
  }
  SourceCache::Key key{};
  // A path that cannot be examined counts as not known, so OpenImageSource gets to report the
  // reason.
  const bool known = KeyOf(path, &key) && cache->Opened.count(key) != 0;
  if (!known) {
    std::vector<SourceVolume> fresh;
    std::string reason;
    if (!OpenImageSource(path, &fresh, &reason)) {
      *error = Continue(reason);
      return false;
    }
    // The key is taken again after the opening, because the first attempt may have failed and left
    // it unset. The volumes must be filed under the file as it stands now.
    if (!KeyOf(path, &key)) {
      *error = "'" + path + "' vanished while it was opened";
      return false;
    }
    cache->Opened[key] = std::move(fresh);
  }
  const std::vector<SourceVolume>& volumes = cache->Opened[key];
  const std::string quoted = "'" + path + "'";
  // A partition number of 0 on the first volume marks a source without a partition table. It
  // decides for the whole list.
  const bool partitioned = !volumes.empty() && volumes[0].PartitionNumber != 0;
  const SourceVolume* chosen = nullptr;
  std::string name = quoted;
  if (!partitioned) {
    if (partition != 0) {
      *error = quoted + " has no partition table; name it without @" + std::to_string(partition);
      return false;
    }
    // An empty list leaves chosen null, which ends in the "holds no volume" message below.
    if (!volumes.empty()) chosen = &volumes[0];
  } else {
    if (partition == 0) {
      *error = quoted + " has a partition table; name one of its partitions: " + PartitionList(volumes);
      return false;
    }
    for (const SourceVolume& volume : volumes) {
      if (volume.PartitionNumber == partition) chosen = &volume;
    }
    if (chosen == nullptr) {
      *error = quoted + " has no partition @" + std::to_string(partition) + "; it has " + PartitionList(volumes);
      return false;
    }
    name = quoted + " partition " + std::to_string(partition);
  }
  if (chosen == nullptr) {
    *error = quoted + " holds no volume";
    return false;
  }
  // A volume can be listed without a provider. It is then recognised but cannot be mounted, and
  // the reason goes to the user.
  if (!chosen->Provider) {
    *error = Continue(UnmountableReason(name, *chosen));
    return false;
  }
  // insert reports false when the pair is already present: with "C=disk.img@1;D=disk.img@1" the
  // entry for D fails here, while "D=disk.img@2" would pass.
  if (!cache->Mounted.insert({key, chosen->PartitionNumber}).second) {
    *error = name + " is already mounted by an earlier entry";
    return false;
  }
  opened->Provider = chosen->Provider;
  opened->Type = chosen->DriveType;
  opened->Problems = DamageReport(name, *chosen);
  return true;
}

// Chooses among an empty drive, a test fixture and a host source. "none" is accepted in either
// case, but the prefix "memory:" must be lower case. Fixtures keep the default type DRIVE_FIXED.
bool OpenSource(const Entry& entry, SourceCache* cache, Opened* opened, std::string* error) {
  if (Lower(entry.Source) == "none") {
    opened->Type = DRIVE_CDROM;  // a drive without a volume: an empty CD drive
    return true;
  }
  if (entry.Source.rfind("memory:", 0) == 0) {
    const std::string path = entry.Source.substr(7);
    if (path.empty()) {
      *error = "no fixture file after 'memory:'";
      return false;
    }
    if (!fixtureLoader) {
      *error = "memory volumes are test fixtures, which this program does not include";
      return false;
    }
    std::string reason;
    opened->Provider = fixtureLoader(path, &reason);
    if (!opened->Provider) {
      *error = Continue(reason);
      return false;
    }
    return true;
  }
  return OpenHostSource(entry.Source, cache, opened, error);
}

std::string MountError(DWORD code) {
  switch (code) {
    case ERROR_PATH_NOT_FOUND:
      return "the folder is not on an earlier drive, or its parent folder does not exist there";
    case ERROR_ALREADY_EXISTS:
      return "a volume is already mounted on that folder";
    case ERROR_DIRECTORY:
      return "that name is a file, not a folder";
    case ERROR_NOT_READY:
      return "the drive of that folder has no volume";
    case ERROR_FILENAME_EXCED_RANGE:
      return "the folder path is too long";
    default:
      return "the folder path is not valid (error " + std::to_string(code) + ")";
  }
}

bool AddEntry(const Entry& entry, SourceCache* cache, std::vector<std::string>* problems, std::string* error) {
  // A repeated letter is refused before its source is opened, so no image is opened for an entry
  // that cannot succeed.
  if (entry.Letter != 0 && host::VolumeOfLetter(static_cast<wchar_t>(entry.Letter)) >= 0) {
    *error = std::string("drive ") + entry.Letter + ": is defined twice";
    return false;
  }
  Opened opened;
  if (!OpenSource(entry, cache, &opened, error)) return false;
  const UINT type = entry.HasType ? entry.Type : opened.Type;
  // The ro option can add write protection but cannot lift the provider's own. A drive without a
  // volume is read-only just when ro was written.
  const bool readOnly = entry.ReadOnly || (opened.Provider && opened.Provider->IsReadOnly());
  if (entry.Letter != 0) {
    const DWORD added = AddDrive(static_cast<wchar_t>(entry.Letter), type, readOnly, opened.Provider);
    if (added != 0) {
      *error = "drive " + std::string(1, entry.Letter) + ": cannot be added (error " + std::to_string(added) + ")";
      return false;
    }
  } else {
    const DWORD added = AddMountFolder(Wide(entry.Folder), type, readOnly, opened.Provider);
    if (added != 0) {
      *error = MountError(added);
      return false;
    }
  }
  // Damage lines are passed on only once the volume is in place.
  for (const std::string& line : opened.Problems) problems->push_back(line);
  return true;
}

}  // namespace

void SetFixtureLoader(FixtureLoader loader) { fixtureLoader = loader; }

// Malformed entries and "none" are skipped silently. Partition suffixes are removed and duplicates
// are kept, so two partitions of one image list its path twice.
std::vector<std::string> DriveSourcePaths() {
  std::vector<std::string> paths;
  const char* value = std::getenv("VANTRELO_DRIVES");
  if (value == nullptr) return paths;
  for (const std::string& piece : Split(value, ';')) {
    Entry entry;
    std::string reason;
    if (Trim(piece).empty() || !ParseEntry(Trim(piece), &entry, &reason) || Lower(entry.Source) == "none") continue;
    std::string path;
    if (entry.Source.rfind("memory:", 0) == 0) {
      path = entry.Source.substr(7);
    } else {
      SplitPartitionSuffix(entry.Source, &path);
    }
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

bool BuildHostFromEnvironment(std::string* error, std::vector<std::string>* problems) {
  error->clear();
  problems->clear();
  const char* value = std::getenv("VANTRELO_DRIVES");
  // An unset variable leaves the present host untouched and counts as success. A variable that is
  // set but empty gets past this point and leaves a host without drives.
  if (value == nullptr) return true;
  ResetHost();
  SourceCache cache;
  for (const std::string& piece : Split(value, ';')) {
    const std::string text = Trim(piece);
    // Blank pieces are allowed, so a trailing ';' does no harm.
    if (text.empty()) continue;
    Entry entry;
    std::string reason;
    if (!ParseEntry(text, &entry, &reason) || !AddEntry(entry, &cache, problems, &reason)) {
      *error = "VANTRELO_DRIVES entry '" + text + "': " + reason;
      // Drives from the entries before the failing one must not remain, nor their damage reports.
      problems->clear();
      ResetHost();
      return false;
    }
  }
  return true;
}

}  // namespace posix
