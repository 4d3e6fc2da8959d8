// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volumes/ntfs/ntfs_record.h"

#include <cstring>

#include "platform/posix/little_endian.h"

namespace posix::ntfs {

namespace {

constexpr size_t kUsaOffset = 0x04, kUsaCount = 0x06;

// The update sequence array's place, or false when the header does not describe one for this size.
bool UsaOf(const std::vector<uint8_t>& r, size_t* offset, size_t* count) {
  // Because the size is a whole, non-zero number of strides, the header reads below and the
  // per-stride loops of both fix-up functions stay inside the vector.
  if (r.size() < kFixupStride || r.size() % kFixupStride != 0 || std::memcmp(r.data(), "FILE", 4) != 0) return false;
  *offset = ReadLe16(r.data() + kUsaOffset);
  *count = ReadLe16(r.data() + kUsaCount);
  // One entry for the sequence number plus one per stride: a 1024-byte record needs a count of 3.
  // The array has to end by byte 510, or the fix-up of the first stride would overwrite the array
  // itself.
  return *count == r.size() / kFixupStride + 1 && *offset % 2 == 0 && *offset + *count * 2 <= kFixupStride - 2;
}

// The value of `bytes` little-endian bytes, sign-extended.
int64_t Signed(const uint8_t* p, unsigned bytes) {
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint64_t(p[i]) << (8 * i);
  // Copies the top bit of the last byte read into the higher bytes: the single byte 0xF6 becomes
  // -10. Eight bytes are left out because a shift by 64 is undefined.
  if (bytes < 8 && (p[bytes - 1] & 0x80)) value |= ~uint64_t(0) << (8 * bytes);
  return int64_t(value);
}

// The smallest width that Signed reads back unchanged: 127 fits in one byte, but 128 needs two,
// since a lone 0x80 would come back as -128.
unsigned SignedBytes(int64_t value) {
  unsigned bytes = 1;
  while (bytes < 8 && (value < -(int64_t(1) << (8 * bytes - 1)) || value >= (int64_t(1) << (8 * bytes - 1)))) ++bytes;
  return bytes;
}

void PutSigned(std::vector<uint8_t>* out, int64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out->push_back(uint8_t(uint64_t(value) >> (8 * i)));
}

}  // namespace

bool RemoveFixups(std::vector<uint8_t>* record) {
  std::vector<uint8_t>& r = *record;
  size_t offset = 0, count = 0;
  if (!UsaOf(r, &offset, &count)) return false;
  const uint16_t usn = ReadLe16(r.data() + offset);
  // Every stride is checked before the first one is restored, so a failure leaves the record as it
  // was.
  for (size_t i = 1; i < count; ++i)
    if (ReadLe16(r.data() + i * kFixupStride - 2) != usn) return false;
  for (size_t i = 1; i < count; ++i) std::memcpy(r.data() + i * kFixupStride - 2, r.data() + offset + i * 2, 2);
  return true;
}

void ApplyFixups(std::vector<uint8_t>* record) {
  std::vector<uint8_t>& r = *record;
  size_t offset = 0, count = 0;
  if (!UsaOf(r, &offset, &count)) return;
  uint16_t usn = uint16_t(ReadLe16(r.data() + offset) + 1);
  // Skips 0 and 0xFFFF: after 0xFFFE or 0xFFFF the number continues at 1.
  if (usn == 0 || usn == 0xFFFF) usn = 1;
  WriteLe16(r.data() + offset, usn);
  for (size_t i = 1; i < count; ++i) {
    // The stride's real bytes have to be saved before the next line overwrites them with the
    // number.
    std::memcpy(r.data() + offset + i * 2, r.data() + i * kFixupStride - 2, 2);
    WriteLe16(r.data() + i * kFixupStride - 2, usn);
  }
}

bool ListAttributes(const std::vector<uint8_t>& r, std::vector<Attribute>* out) {
  out->clear();
  if (r.size() < 0x30) return false;
  const size_t used = ReadLe32(r.data() + record::kBytesInUse);
  if (used > r.size()) return false;
  for (size_t at = ReadLe16(r.data() + 0x14); at + 8 <= used;) {
    Attribute a;
    a.Offset = at;
    a.Type = ReadLe32(r.data() + at);
    if (a.Type == attr::kEnd) return true;
    a.Length = ReadLe32(r.data() + at + 4);
    // The minimum of 0x18 covers the value's length and offset that ResidentValue reads, and it
    // makes the loop advance on every pass.
    if (a.Length < 0x18 || a.Length % 8 != 0 || at + a.Length > used) return false;
    a.NonResident = r[at + 8] != 0;
    // 0x40 bytes take in the VCN bounds and pairs offset that DecodeRuns reads without a check of
    // its own.
    if (a.NonResident && a.Length < 0x40) return false;
    const size_t nameLength = r[at + 9], nameOffset = ReadLe16(r.data() + at + 10);
    if (nameLength && nameOffset + nameLength * 2 > a.Length) return false;
    for (size_t i = 0; i < nameLength; ++i) a.Name += char16_t(ReadLe16(r.data() + at + nameOffset + i * 2));
    a.Flags = ReadLe16(r.data() + at + 12);
    out->push_back(a);
    at += a.Length;
  }
  return false;  // no end marker
}

// A value of length zero also comes back empty, so the result alone does not tell it from a
// failure.
std::vector<uint8_t> ResidentValue(const std::vector<uint8_t>& r, const Attribute& a) {
  if (a.NonResident) return {};
  const size_t length = ReadLe32(r.data() + a.Offset + 0x10), offset = ReadLe16(r.data() + a.Offset + 0x14);
  if (offset + length > a.Length) return {};
  return std::vector<uint8_t>(r.begin() + ptrdiff_t(a.Offset + offset),
                              r.begin() + ptrdiff_t(a.Offset + offset + length));
}

// Each LCN is stored as a signed distance from the previous real run. With lowest VCN 0, the bytes
// 11 04 64 11 02 F6 00 give 4 clusters at LCN 100, then 2 at 100 - 10 = 90, and the highest VCN
// must be 5. On failure *runs may hold the runs decoded so far.
bool DecodeRuns(const std::vector<uint8_t>& r, const Attribute& a, std::vector<MappedRun>* runs) {
  runs->clear();
  if (!a.NonResident) return false;
  const uint8_t* base = r.data() + a.Offset;
  const uint64_t lowest = ReadLe64(base + attr::kLowestVcn), highest = ReadLe64(base + attr::kHighestVcn);
  size_t at = ReadLe16(base + attr::kPairsOffset);
  uint64_t vcn = lowest;
  int64_t lcn = 0;
  while (at < a.Length && base[at] != 0) {
    const unsigned lengthBytes = base[at] & 0x0F, lcnBytes = base[at] >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || lcnBytes > 8 || at + 1 + lengthBytes + lcnBytes > a.Length) return false;
    const int64_t length = Signed(base + at + 1, lengthBytes);
    if (length <= 0) return false;
    MappedRun run{vcn, uint64_t(length), -1};
    // No LCN bytes means a hole; lcn stays put, so the next distance counts from the last real
    // run.
    if (lcnBytes) {
      lcn += Signed(base + at + 1 + lengthBytes, lcnBytes);
      if (lcn < 0) return false;
      run.Lcn = lcn;
    }
    runs->push_back(run);
    vcn += uint64_t(length);
    at += 1 + lengthBytes + lcnBytes;
  }
  return at < a.Length && vcn == highest + 1;
}

// Vcn is neither written nor checked: the runs must come in VCN order without gaps, holes included
// as runs of their own.
std::vector<uint8_t> EncodeRuns(const std::vector<MappedRun>& runs) {
  std::vector<uint8_t> out;
  int64_t previous = 0;
  for (const MappedRun& run : runs) {
    const unsigned lengthBytes = SignedBytes(int64_t(run.Length));
    // A distance of 0 still takes one byte, which keeps a first run at LCN 0 distinct from a hole.
    const unsigned lcnBytes = run.Lcn < 0 ? 0 : SignedBytes(run.Lcn - previous);
    out.push_back(uint8_t(lengthBytes | (lcnBytes << 4)));
    PutSigned(&out, int64_t(run.Length), lengthBytes);
    if (run.Lcn >= 0) {
      PutSigned(&out, run.Lcn - previous, lcnBytes);
      previous = run.Lcn;
    }
  }
  out.push_back(0);
  return out;
}

// Only the pairs and the lengths change. The VCN bounds stay, so the new pairs must cover the same
// range for DecodeRuns to accept them.
bool ReplaceMappingPairs(std::vector<uint8_t>* record, const Attribute& a, const std::vector<uint8_t>& pairs) {
  std::vector<uint8_t>& r = *record;
  const size_t pairsOffset = ReadLe16(r.data() + a.Offset + attr::kPairsOffset);
  // Rounded up to the multiple of 8 that ListAttributes demands: pairs at 0x40 that take 9 bytes
  // need 80, not 73.
  const size_t needed = (pairsOffset + pairs.size() + 7) / 8 * 8;
  size_t length = a.Length;
  if (needed > length) {
    const size_t used = ReadLe32(r.data() + record::kBytesInUse);
    const size_t allocated = std::min<size_t>(ReadLe32(r.data() + record::kBytesAllocated), r.size());
    const size_t grow = needed - length;
    // Tested before the first write, which is what keeps the record unchanged on failure.
    if (used + grow > allocated) return false;
    const size_t tail = a.Offset + length;
    // The ranges can overlap, hence memmove. The later attributes and the end marker shift by
    // grow, so Attribute entries listed earlier hold stale offsets for them, and a stale Length
    // for this one.
    std::memmove(r.data() + tail + grow, r.data() + tail, used - tail);
    WriteLe32(r.data() + record::kBytesInUse, uint32_t(used + grow));
    length = needed;
    WriteLe32(r.data() + a.Offset + 4, uint32_t(length));
  }
  // Shorter pairs leave the attribute its length; the bytes after the terminating zero are zeros.
  std::memset(r.data() + a.Offset + pairsOffset, 0, length - pairsOffset);
  std::memcpy(r.data() + a.Offset + pairsOffset, pairs.data(), pairs.size());
  return true;
}

}  // namespace posix::ntfs
