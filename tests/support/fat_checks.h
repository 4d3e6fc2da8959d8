// SPDX-License-Identifier: GPL-2.0-or-later
// Checks of real FAT images for end-to-end tests, through independent tools (mtools, dosfstools)
// and a few lines of the test's own FAT reading, never through the project's FAT provider.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/image_manifest.h"
#include "tests/support/raw_fat.h"

namespace fatcheck {

struct CommandResult {
  int Status = -1;  // exit status, -1 when the command did not exit normally
  std::string Output;
};

// Runs a shell command with standard error joined to its output.
inline CommandResult Shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Output.append(buffer, got);
  int status = pclose(pipe);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The same under its first name; inside a test body call it qualified (fatcheck::Run), since a
// test's own Run() hides it.
inline CommandResult Run(const std::string& command) { return Shell(command); }

// Runs one of the project's programs. Each refuses to start while another defragmenter of its
// instance scope runs; a copy this test started a moment ago may still be ending: such a refusal
// is waited out, for up to two minutes.
inline CommandResult RunAlone(const std::string& command) {
  CommandResult result;
  for (int attempt = 0; attempt < 240; attempt++) {
    result = Shell(command);
    if (result.Status != 1 || result.Output.find("I am already running") == std::string::npos) break;
    usleep(500000);
  }
  return result;
}

// Quotes a word for the shell.
inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A scratch folder removed with everything in it when it goes out of scope.
class ScratchDir {
 public:
  // In memory where the machine has it: the moves flush often.
  ScratchDir() {
    char shm[] = "/dev/shm/vantrelo-e2e-XXXXXX";
    char tmp[] = "/tmp/vantrelo-e2e-XXXXXX";
    if (mkdtemp(shm)) {
      path_ = shm;
    } else if (mkdtemp(tmp)) {
      path_ = tmp;
    }
  }
  ~ScratchDir() {
    if (!path_.empty()) Shell("rm -rf " + Quote(path_));
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An item of an image: its path for mtools (without "::/"), as 8.3 names where the long ones
// might not survive the tools' character conversion.
struct Item {
  std::string Path;
  bool IsDirectory = false;
};

// The items listed in a manifest of the image maker.
inline std::vector<Item> ManifestItems(const std::string& manifest) {
  std::vector<Item> items;
  for (const ManifestLine& line : ReadManifest(manifest)) items.push_back({line.ShortPath, line.IsDirectory});
  return items;
}

// The items that mdir lists recursively; for images whose names are plain ASCII.
inline std::vector<Item> ListedItems(const std::string& image) {
  std::vector<Item> items;
  std::stringstream lines(Shell("mdir -/ -b -a -i " + Quote(image) + " ::").Output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("::/", 0) != 0) continue;
    std::string path = line.substr(3);
    bool directory = !path.empty() && path.back() == '/';
    if (directory) path.pop_back();
    if (!path.empty()) items.push_back({path, directory});
  }
  return items;
}

// Runs of data clusters (FAT numbering, from 2) of an item by mshowfat; empty for an empty file.
// *ok is cleared when mshowfat fails or answers something else.
inline std::vector<std::pair<uint32_t, uint32_t>> Chain(const std::string& image, const std::string& path, bool* ok) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  CommandResult shown = Shell("mshowfat -i " + Quote(image) + " " + Quote("::/" + path));
  if (shown.Status != 0) {
    *ok = false;
    return runs;
  }
  if (shown.Output.find("Root directory or empty file") != std::string::npos) return runs;
  size_t at = 0;
  while ((at = shown.Output.find('<', at)) != std::string::npos) {
    size_t end = shown.Output.find('>', at);
    if (end == std::string::npos) break;
    std::string run = shown.Output.substr(at + 1, end - at - 1);
    size_t dash = run.find('-');
    uint32_t first = static_cast<uint32_t>(std::strtoul(run.c_str(), nullptr, 10));
    uint32_t last =
        dash == std::string::npos ? first : static_cast<uint32_t>(std::strtoul(run.c_str() + dash + 1, nullptr, 10));
    runs.push_back({first, last});
    at = end + 1;
  }
  if (runs.empty()) *ok = false;
  return runs;
}

// The contents of a file read back by mcopy; *ok is cleared when mcopy fails.
inline std::string Content(const std::string& image, const std::string& path, bool* ok) {
  std::string out;
  FILE* pipe = popen(("mcopy -n -i " + Quote(image) + " " + Quote("::/" + path) + " - 2>/dev/null").c_str(), "r");
  if (!pipe) {
    *ok = false;
    return out;
  }
  char buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) *ok = false;
  return out;
}

// fsck.fat -n: clean when it exits with 0 and reports nothing beyond its version and summary lines.
inline bool FsckClean(const std::string& image, std::string* report) {
  CommandResult checked = Shell("fsck.fat -n " + Quote(image));
  *report = checked.Output;
  if (checked.Status != 0) return false;
  int lines = 0;
  for (char c : checked.Output) lines += c == '\n' ? 1 : 0;
  return lines <= 2;
}

// The allocation of the data clusters from the first FAT, read by the test itself.
struct FatMap {
  int Bits = 0;
  uint32_t Clusters = 0;   // data clusters; LCN n is cluster n + 2
  std::vector<bool> Used;  // by LCN
};

inline FatMap ReadFatMap(const std::string& image) {
  FatMap map;
  RawFat raw;
  if (!raw.Load(image) || raw.FatOffset(1) > raw.Bytes().size()) return map;
  map.Bits = raw.FatBits;
  map.Clusters = raw.ClusterCount;
  map.Used.resize(map.Clusters);
  for (uint32_t lcn = 0; lcn < map.Clusters; lcn++) map.Used[lcn] = raw.Entry(lcn + 2) != 0;
  return map;
}

// Free runs that begin at or above fromLcn, as {first LCN, clusters}.
inline std::vector<std::pair<uint64_t, uint64_t>> Gaps(const FatMap& map, uint64_t fromLcn) {
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t lcn = 0;
  while (lcn < map.Clusters) {
    if (map.Used[lcn]) {
      lcn++;
      continue;
    }
    uint64_t begin = lcn;
    while (lcn < map.Clusters && !map.Used[lcn]) lcn++;
    if (begin >= fromLcn) gaps.push_back({begin, lcn - begin});
  }
  return gaps;
}

// What an image looks like from outside: the gaps that reach at or above a boundary, the items
// in more than one run, the directories that begin below the boundary, and every file's bytes.
struct Snapshot {
  bool ToolsOk = true;  // every mshowfat and mcopy call answered
  std::vector<std::pair<uint64_t, uint64_t>> Gaps;
  uint64_t LargestGap = 0;
  size_t FragmentedItems = 0;
  uint64_t FragmentedClusters = 0;
  size_t DirectoriesBelowTop = 0;
  std::map<std::string, std::string> Contents;  // files only
};

inline Snapshot Study(const std::string& image, const std::vector<Item>& items, uint64_t top, bool contents) {
  Snapshot shot;
  FatMap map = ReadFatMap(image);
  if (map.Clusters == 0) shot.ToolsOk = false;
  shot.Gaps = Gaps(map, top);
  for (const auto& gap : shot.Gaps) {
    if (gap.second > shot.LargestGap) shot.LargestGap = gap.second;
  }
  for (const Item& item : items) {
    std::vector<std::pair<uint32_t, uint32_t>> runs = Chain(image, item.Path, &shot.ToolsOk);
    if (runs.size() > 1) {
      shot.FragmentedItems++;
      for (const auto& run : runs) shot.FragmentedClusters += run.second - run.first + 1;
    }
    if (item.IsDirectory && !runs.empty() && runs.front().first - 2u < top) shot.DirectoriesBelowTop++;
    if (contents && !item.IsDirectory) shot.Contents[item.Path] = Content(image, item.Path, &shot.ToolsOk);
  }
  return shot;
}

// The FreeSpaceTop a run logged at debug level 2 or more, or -1.
inline long long LoggedFreeSpaceTop(const std::string& output) {
  size_t at = output.find("FreeSpaceTop=");
  if (at == std::string::npos) return -1;
  return std::strtoll(output.c_str() + at + 13, nullptr, 10);
}

}  // namespace fatcheck
