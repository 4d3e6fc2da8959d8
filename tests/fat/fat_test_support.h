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

// The test's own reading of a FAT volume that starts at byte `base` of an image in memory.
struct RawFat {
  const std::vector<uint8_t>* Image = nullptr;
  uint64_t Base = 0;
  uint32_t BytesPerSector = 0, SectorsPerCluster = 0, Reserved = 0, Fats = 0, RootEntries = 0, FatSectors = 0;
  uint64_t TotalSectors = 0, DataStart = 0;
  uint32_t Clusters = 0, RootCluster = 0;
  int Bits = 0;

  explicit RawFat(const std::vector<uint8_t>& image, uint64_t base = 0) : Image(&image), Base(base) {
    const uint8_t* b = image.data() + base;
    BytesPerSector = ReadLe16(b + 11);
    SectorsPerCluster = b[13];
    Reserved = ReadLe16(b + 14);
    Fats = b[16];
    RootEntries = ReadLe16(b + 17);
    TotalSectors = ReadLe16(b + 19) ? ReadLe16(b + 19) : ReadLe32(b + 32);
    FatSectors = ReadLe16(b + 22) ? ReadLe16(b + 22) : ReadLe32(b + 36);
    const uint64_t rootSectors = (RootEntries * 32 + BytesPerSector - 1) / BytesPerSector;
    DataStart = Reserved + uint64_t(Fats) * FatSectors + rootSectors;
    Clusters = uint32_t((TotalSectors - DataStart) / SectorsPerCluster);
    Bits = ReadLe16(b + 22) == 0 ? 32 : Clusters < 4085 ? 12 : 16;
    if (Bits == 32) RootCluster = ReadLe32(b + 44);
  }
  uint64_t FatOffset(uint32_t copy = 0) const {
    return Base + (Reserved + uint64_t(copy) * FatSectors) * BytesPerSector;
  }
  uint64_t RootOffset() const { return FatOffset(Fats); }
  uint32_t ClusterBytes() const { return BytesPerSector * SectorsPerCluster; }
  uint64_t ClusterOffset(uint32_t cluster) const {
    return Base + DataStart * BytesPerSector + uint64_t(cluster - 2) * ClusterBytes();
  }
  uint32_t Entry(uint32_t cluster) const {
    const uint8_t* fat = Image->data() + FatOffset();
    if (Bits == 12) {
      const uint32_t pair = ReadLe16(fat + cluster + cluster / 2);
      return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
    }
    if (Bits == 16) return ReadLe16(fat + cluster * 2);
    return ReadLe32(fat + cluster * 4) & 0x0FFFFFFF;
  }
  bool IsBad(uint32_t value) const { return value == (Bits == 12 ? 0xFF7u : Bits == 16 ? 0xFFF7u : 0x0FFFFFF7u); }
  bool IsEnd(uint32_t value) const { return value >= (Bits == 12 ? 0xFF8u : Bits == 16 ? 0xFFF8u : 0x0FFFFFF8u); }
  std::vector<uint32_t> Chain(uint32_t first) const {
    std::vector<uint32_t> chain;
    for (uint32_t c = first; c >= 2 && c < Clusters + 2 && chain.size() <= Clusters; c = Entry(c)) {
      chain.push_back(c);
      if (IsEnd(Entry(c))) break;
    }
    return chain;
  }
  // Device offsets of the 32-byte entries of a folder (first cluster 0: the root).
  std::vector<uint64_t> DirEntryOffsets(uint32_t first) const {
    std::vector<uint64_t> out;
    if (first == 0 && Bits != 32) {
      for (uint32_t i = 0; i < RootEntries; ++i) out.push_back(RootOffset() + i * 32);
      return out;
    }
    for (uint32_t c : Chain(first == 0 ? RootCluster : first))
      for (uint32_t i = 0; i < ClusterBytes() / 32; ++i) out.push_back(ClusterOffset(c) + i * 32);
    return out;
  }
  // The short entry named name11 ("A       TXT") in a folder; 0 when there is none.
  uint64_t FindShortEntry(uint32_t folder, const char* name11) const {
    for (uint64_t at : DirEntryOffsets(folder)) {
      const uint8_t* e = Image->data() + at;
      if (e[0] == 0) break;
      if (e[11] != 0x0F && std::memcmp(e, name11, 11) == 0) return at;
    }
    return 0;
  }
  uint32_t FirstClusterAt(uint64_t entry) const {
    const uint8_t* e = Image->data() + entry;
    return ReadLe16(e + 26) | (Bits == 32 ? uint32_t(ReadLe16(e + 20)) << 16 : 0);
  }
};

// A make_image manifest line.
struct ManifestLine {
  bool IsDirectory = false;
  uint32_t Partition = 0;
  uint64_t Size = 0;
  uint32_t Fragments = 0;
  uint32_t FirstCluster = 0;
  std::string ShortPath, Path;
};

inline std::vector<ManifestLine> ReadManifest(const std::string& path) {
  std::vector<ManifestLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() != 8) continue;
    ManifestLine m;
    m.IsDirectory = fields[0] == "D";
    m.Partition = uint32_t(std::stoul(fields[1]));
    m.Size = std::stoull(fields[2]);
    m.Fragments = uint32_t(std::stoul(fields[4]));
    m.FirstCluster = uint32_t(std::stoul(fields[5]));
    m.ShortPath = fields[6];
    m.Path = fields[7];
    lines.push_back(m);
  }
  return lines;
}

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
