// SPDX-License-Identifier: GPL-2.0-or-later
// What the FAT tests share: temporary folders, running tools, and a few lines of FAT reading of their
// own, so that expectations never come from the provider under test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/little_endian.h"
#include "tests/support/image_manifest.h"
#include "tests/support/raw_fat.h"

namespace fattest {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vantrelo-fat-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int Status = -1;
  std::string Output;  // standard output and standard error
};

inline CommandResult RunTool(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.Output.append(buffer, got);
  const int status = pclose(pipe);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The program refuses to run beside another copy of itself, which other test programs on this machine
// may be running at the moment: wait for them rather than fail.
inline CommandResult RunProgram(const std::string& command) {
  CommandResult result;
  for (int attempt = 0; attempt < 60; ++attempt) {
    result = RunTool(command);
    if (result.Output.find("I am already running") == std::string::npos) break;
    usleep(500 * 1000);
  }
  return result;
}

inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Detaches a loop device and waits until the kernel has let its image go: until the last opener
// closed the device, the image still counts as attached, and a run would refuse it.
inline void DetachLoopDevice(const std::string& device, const std::string& image) {
  RunTool("losetup -d " + Quote(device));
  const std::string backing = "/sys/block/" + device.substr(device.rfind('/') + 1) + "/loop/backing_file";
  const std::string wanted = std::filesystem::weakly_canonical(image).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ifstream in(backing);
    std::string named;
    if (!in || !std::getline(in, named) || named != wanted) return;  // gone, or reused for another image
    usleep(50 * 1000);
  }
}

// The end of the line that names a file system the program cannot mount.
#ifdef VANTRELO_HAVE_NTFS
inline const std::string kOnlyMountable = "; only FAT12, FAT16, FAT32, exFAT and NTFS volumes can be mounted";
#else
inline const std::string kOnlyMountable = "; only FAT12, FAT16, FAT32 and exFAT volumes can be mounted";
#endif
// What a partition whose boot sector says NTFS and holds nothing of it gives.
#ifdef VANTRELO_HAVE_NTFS
inline const std::string kFakeNtfs =
    " cannot be mounted: the NTFS volume cannot be opened: its boot sector is not valid";
#else
inline const std::string kFakeNtfs = " holds NTFS" + kOnlyMountable;
#endif

inline std::string MakeImageTool() { return std::string(VANTRELO_BINARY_DIR) + "/tools/make_image"; }

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t Checksum(const std::string& path) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t byte : ReadBytes(path)) hash = (hash ^ byte) * 0x100000001b3ull;
  return hash;
}

using posix::ReadLe16;
using posix::ReadLe32;
using posix::WriteLe16;
using posix::WriteLe32;

using fatcheck::ManifestLine;
using fatcheck::RawFat;
using fatcheck::ReadManifest;

// The clusters mshowfat lists for a file: "<5-7> <9>" becomes 5 6 7 9.
inline std::vector<uint32_t> MshowfatClusters(const std::string& image, const std::string& path) {
  const CommandResult r = RunTool("mshowfat -i " + Quote(image) + " " + Quote("::/" + path));
  std::vector<uint32_t> clusters;
  for (size_t at = r.Output.find('<'); at != std::string::npos; at = r.Output.find('<', at + 1)) {
    unsigned first = 0, last = 0;
    const int n = std::sscanf(r.Output.c_str() + at, "<%u-%u>", &first, &last);
    if (n < 1) continue;
    if (n == 1) last = first;
    for (unsigned c = first; c <= last; ++c) clusters.push_back(c);
  }
  return clusters;
}

}  // namespace fattest
