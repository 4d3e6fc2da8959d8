// SPDX-License-Identifier: GPL-2.0-or-later
// The volume bitmap read from a cluster on, one answer of the file system at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_api.h"

// Room for one answer: its header and Bytes bytes of bits, aligned for 64-bit reads.
template <size_t Bytes>
struct BitmapAnswer {
  static_assert(Bytes % 8 == 0);
  LARGE_INTEGER StartingLcn;
  LARGE_INTEGER BitmapSize;
  alignas(8) uint8_t Bits[Bytes];
};

// The clusters of one answer: bit i of Bits (lowest bit of a byte first, set = in use) is cluster
// Base + i. The bits of [From, End) are new; the walk never hands a cluster on twice, except that
// the first answer is handed on from its Base, which the file system may lower below the cluster
// asked for. Bytes after the last cluster up to a whole 64-bit word read as zero.
struct BitmapChunk {
  const uint8_t* Bits;
  uint64_t Base;
  uint64_t From;
  uint64_t End;
  uint64_t Asked;  // the cluster this answer was asked for
};

enum class BitmapStep {
  Chunk,   // the next answer's clusters
  End,     // the volume ends: nothing more to read
  Failed,  // a read failed, or an answer brought no new cluster (and would be asked for forever)
};

class VolumeBitmapWalk {
 public:
  template <size_t Bytes>
  VolumeBitmapWalk(HANDLE volume, uint64_t fromLcn, BitmapAnswer<Bytes>* answer)
      : volume_(volume),
        next_(fromLcn),
        answer_(answer),
        answerSize_(sizeof *answer),
        bits_(answer->Bits),
        bitCapacity_(static_cast<uint64_t>(Bytes) * 8) {}

  BitmapStep Next(BitmapChunk* chunk);

  // Why the walk failed.
  DWORD Error() const { return error_; }

 private:
  HANDLE volume_;
  uint64_t next_;  // the next cluster to ask for
  void* answer_;
  size_t answerSize_;
  uint8_t* bits_;
  uint64_t bitCapacity_;
  bool first_ = true;
  bool over_ = false;
  DWORD error_ = 0;
};
