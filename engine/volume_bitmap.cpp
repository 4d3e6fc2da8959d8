// SPDX-License-Identifier: GPL-2.0-or-later
// The volume bitmap read answer by answer, with the rules for lowered starts and short answers.
#include "engine/volume_bitmap.h"

#include <cstring>

namespace {

constexpr DWORD AnswerHeaderBytes = 16;

}  // namespace

BitmapStep VolumeBitmapWalk::Next(BitmapChunk* chunk) {
  if (over_) return BitmapStep::End;
  STARTING_LCN_INPUT_BUFFER input;
  input.StartingLcn.QuadPart = static_cast<LONGLONG>(next_);
  DWORD returned = 0;
  bool more = false;
  if (!DeviceIoControl(volume_, FSCTL_GET_VOLUME_BITMAP, &input, sizeof input, answer_, static_cast<DWORD>(answerSize_),
                       &returned, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_MORE_DATA) {
      over_ = true;
      error_ = error;
      return BitmapStep::Failed;
    }
    more = true;
  }
  VOLUME_BITMAP_BUFFER header;
  std::memcpy(&header, answer_, AnswerHeaderBytes);
  const uint64_t base = static_cast<uint64_t>(header.StartingLcn.QuadPart);
  const uint64_t volumeEnd = base + static_cast<uint64_t>(header.BitmapSize.QuadPart);
  if (next_ >= volumeEnd) {
    over_ = true;
    return BitmapStep::End;
  }

  // The clusters this answer holds: the buffer's worth, what is left of the volume, or fewer when
  // the answer says so by the bytes it returned.
  uint64_t held = volumeEnd - base;
  if (held > bitCapacity_) held = bitCapacity_;
  if (returned >= AnswerHeaderBytes && returned < answerSize_) {
    const uint64_t sent = static_cast<uint64_t>(returned - AnswerHeaderBytes) * 8;
    if (sent < held) held = sent;
  }
  const uint64_t from = first_ || base > next_ ? base : next_;
  const uint64_t end = base + held;
  if (end <= from) {
    over_ = true;
    error_ = ERROR_INVALID_DATA;
    return BitmapStep::Failed;
  }

  // The word that holds the last cluster may reach past the bytes written: give it defined contents.
  const uint64_t usedBytes = (held + 7) / 8;
  const uint64_t paddedBytes = (usedBytes + 7) / 8 * 8;
  std::memset(bits_ + usedBytes, 0, paddedBytes - usedBytes);

  *chunk = BitmapChunk{bits_, base, from, end, next_};
  first_ = false;
  next_ = end;
  if (!more || end >= volumeEnd) over_ = true;
  return BitmapStep::Chunk;
}
