// SPDX-License-Identifier: GPL-2.0-or-later
// The NTFS move tests' image and its reading with libntfs-3g mounted straight on the file (never
// through the provider), in plain types: the library's headers clash with the layer's Win32 subset.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ntfsmove {

struct Run {
  uint64_t Vcn = 0, Length = 0;
  int64_t Lcn = -1;  // -1: a hole
};

// Every kind of item a move takes: a contiguous file, interleaved (fragmented) files, a folder whose
// index lies in clusters, a sparse file, a compressed one, a file with an attribute list, and a
// fragmented file whose MFT record has no free byte left.
bool BuildMoveImage(const std::string& image, const std::string& mountPoint, std::string* error);
inline const std::vector<std::string>& MoveImagePaths() {
  static const std::vector<std::string> paths = {
      "contiguous.bin", "grown 0.bin",  "grown 1.bin",      "grown 2.bin",
      "folder",         "sparse.bin",   "c/compressed.bin", "listed.bin",
      "filler.bin",     "filler 2.bin", "tight.bin",        "folder/name 7 of a rather long list.txt"};
  return paths;
}

// What every item holds: a file's bytes, a folder's names. False with *error when one cannot be read.
bool ReadContents(const std::string& image, std::map<std::string, std::string>* out, std::string* error);

struct ItemFacts {
  uint64_t Record = 0;
  std::vector<Run> Runs;       // $DATA, or $I30's allocation for a folder
  bool AttributeList = false;  // the record has one
  uint32_t FreeInRecord = 0;   // bytes allocated and not in use
};
bool Facts(const std::string& image, const std::string& path, ItemFacts* out, std::string* error);

// The first run of `count` free clusters at or after `from` in $Bitmap; false when there is none.
bool FreeRun(const std::string& image, uint64_t count, uint64_t from, uint64_t* lcn);
uint64_t TotalClusters(const std::string& image);

// Where $MFT's and $Bitmap's data lie, and the sizes that place a record.
struct Places {
  std::vector<Run> Mft, Bitmap;
  uint32_t ClusterBytes = 0, RecordBytes = 0;
  uint64_t Records = 0;
};
bool ReadPlaces(const std::string& image, Places* out);
bool Dirty(const std::string& image);

// `ntfsresize -i -f -P`: its exit status and output.
int Ntfsresize(const std::string& image, std::string* output);

}  // namespace ntfsmove
