// SPDX-License-Identifier: GPL-2.0-or-later
// The images the damage tests start from (mkfs.fat and mtools, with fragmented files, folders and a
// long name), every file's contents read back by mcopy, and fsck.fat's findings as lines.
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fat/fat_test_support.h"

namespace findings {

using fattest::Quote;
using fattest::RunTool;

// The files of the base images, as mtools paths.
inline const std::vector<std::string>& BaseFiles() {
  static const std::vector<std::string> files = {"A.TXT", "C.TXT", "D.BIN", "DIR/Long name file.txt", "DIR/SUB/E.TXT"};
  return files;
}

inline std::vector<uint8_t> Pattern(size_t bytes, unsigned seed) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed * 29 + (i >> 9)) & 0xFF);
  return out;
}

// FAT16 or FAT32 with one sector per cluster; D.BIN lies in two pieces around a freed hole.
inline const std::vector<uint8_t>& BaseImage(int bits) {
  static std::map<int, std::vector<uint8_t>> images;
  auto found = images.find(bits);
  if (found != images.end()) return found->second;
  fattest::TempDir dir;
  const std::string path = dir / "base.img";
  const std::string img = " -i " + Quote(path) + " ";
  EXPECT_EQ(
      RunTool("mkfs.fat -F " + std::to_string(bits) + " -s 1 -C " + Quote(path) + (bits == 32 ? " 40000" : " 20000"))
          .Status,
      0);
  auto put = [&](const std::string& name, size_t bytes, unsigned seed) {
    fattest::WriteBytes(dir / "src", Pattern(bytes, seed));
    EXPECT_EQ(RunTool("mcopy" + img + Quote(dir / "src") + " " + Quote("::/" + name)).Status, 0) << name;
  };
  put("A.TXT", 3000, 1);
  put("B.TXT", 5000, 2);
  put("C.TXT", 3000, 3);
  EXPECT_EQ(RunTool("mdel" + img + "::/B.TXT").Status, 0);
  put("D.BIN", 9000, 4);
  EXPECT_EQ(RunTool("mmd" + img + "::/DIR ::/DIR/SUB").Status, 0);
  put("DIR/Long name file.txt", 3000, 5);
  put("DIR/SUB/E.TXT", 2000, 6);
  return images[bits] = fattest::ReadBytes(path);
}

// Every base file's bytes as mcopy reads them from the image ("(missing)" when it cannot).
inline std::map<std::string, std::vector<uint8_t>> FileContents(const std::string& image) {
  std::map<std::string, std::vector<uint8_t>> out;
  fattest::TempDir dir;
  for (const std::string& file : BaseFiles()) {
    const std::string copy = dir / "out";
    const auto r = RunTool("mcopy -n -i " + Quote(image) + " " + Quote("::/" + file) + " " + Quote(copy));
    out[file] = r.Status == 0 ? fattest::ReadBytes(copy) : std::vector<uint8_t>{'?'};
  }
  return out;
}

inline std::map<std::string, std::vector<uint8_t>> FileContents(const std::vector<uint8_t>& image) {
  fattest::TempDir dir;
  fattest::WriteBytes(dir / "v.img", image);
  return FileContents(dir / "v.img");
}

// What fsck.fat -n found, one line each, without its banner, summary and closing lines.
inline std::set<std::string> FsckFindings(const std::string& output) {
  std::set<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos ||
        line == "Leaving filesystem unchanged.")
      continue;
    lines.insert(line);
  }
  return lines;
}

}  // namespace findings
