// SPDX-License-Identifier: GPL-2.0-or-later
// The manifest the image maker writes beside an image (--manifest): one line per item, tab-separated:
// kind, partition, size, FNV-1a 64 of the contents, fragments, first cluster, 8.3 path, path.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fatcheck {

struct ManifestLine {
  bool IsDirectory = false;
  uint32_t Partition = 0;
  uint64_t Size = 0;
  uint64_t Hash = 0;  // FNV-1a 64 of a file's contents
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
    m.Hash = std::stoull(fields[3], nullptr, 16);
    m.Fragments = uint32_t(std::stoul(fields[4]));
    m.FirstCluster = uint32_t(std::stoul(fields[5]));
    m.ShortPath = fields[6];
    m.Path = fields[7];
    lines.push_back(m);
  }
  return lines;
}

}  // namespace fatcheck
