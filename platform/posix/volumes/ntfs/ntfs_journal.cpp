// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/posix/volumes/ntfs/ntfs_journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/posix/image_source.h"
#include "platform/posix/little_endian.h"
#include "platform/posix/volumes/ntfs/ntfs_record.h"

namespace posix::ntfs {

namespace {

// Encode puts these eight bytes first and Decode refuses a file that starts otherwise, so a change
// of layout needs a new value here or old journals would be read wrongly.
constexpr char kMagic[8] = {'V', 'N', 'T', 'F', 'S', 'J', 'N', '2'};
// LoadJournal checks the file size against this before it sizes its buffer, so a huge file in the
// journal's place cannot exhaust memory.
constexpr size_t kMostBytes = size_t(64) << 20;
constexpr uint64_t kVolumeRecord = 3;

// ---- the file's bytes ----------------------------------------------------------------------------

class Writer {
 public:
  // Lowest byte first whatever the host's order, to match ReadLe64 in Reader: 0x0102 becomes 02 01
  // and six zero bytes.
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  }
  // The length goes ahead of the data, because Reader::Bytes has nothing else to tell it where the
  // data ends.
  void Bytes(const std::vector<uint8_t>& v) {
    U64(v.size());
    bytes.insert(bytes.end(), v.begin(), v.end());
  }
  void Pieces(const std::vector<DevicePiece>& pieces) {
    U64(pieces.size());
    for (const DevicePiece& p : pieces) U64(p.Offset), U64(p.Length);
  }
  // The comma operator runs left to right, so the order written here is the order Reader::Record
  // must read: pieces, before, after.
  void Record(const RecordWrite& r) { Pieces(r.Pieces), Bytes(r.Before), Bytes(r.After); }
  void Span(const BitmapSpan& s) {
    U64(s.Lcn), U64(s.Count), U64(s.Sectors.size());
    for (const BitmapSpan::Sector& sector : s.Sectors) U64(sector.Offset), U64(sector.FirstByte), U64(sector.Length);
  }
  std::vector<uint8_t> bytes;
};

// A bounds-checked cursor over the journal's body. A failed read returns zero and clears ok for
// good, so Decode can run through the whole layout and test ok once at the end; values read before
// that test may be meaningless.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok = true;
  uint64_t U64() {
    // at_ never passes n_, so the subtraction cannot wrap. A failed read leaves at_ where it was.
    if (n_ - at_ < 8) return ok = false, 0;
    const uint64_t v = ReadLe64(p_ + at_);
    at_ += 8;
    return v;
  }
  // Reads an element count and refuses one that the remaining bytes cannot hold, with each being
  // the fewest bytes one element takes. With 40 bytes left and each 16, a count of 2 passes and 3
  // fails. Callers size vectors by the result, so a damaged count must not get through as a giant
  // allocation.
  size_t Count(size_t each) {
    const uint64_t n = U64();
    if (!ok || n > (n_ - at_) / each) return ok = false, 0;
    return size_t(n);
  }
  std::vector<uint8_t> Bytes() {
    const size_t n = Count(1);
    std::vector<uint8_t> v(p_ + at_, p_ + at_ + n);
    at_ += n;
    return v;
  }
  std::vector<DevicePiece> Pieces() {
    std::vector<DevicePiece> pieces(Count(16));
    // An offset and a length of eight bytes each make up the 16 given to Count. The length is
    // written as 64 bits and narrowed here.
    for (DevicePiece& p : pieces) p.Offset = U64(), p.Length = uint32_t(U64());
    return pieces;
  }
  RecordWrite Record() {
    RecordWrite r;
    r.Pieces = Pieces(), r.Before = Bytes(), r.After = Bytes();
    uint64_t total = 0;
    for (const DevicePiece& p : r.Pieces) total += p.Length;
    // Later code relies on these sizes: WritePieces walks Before by the pieces' lengths without a
    // bounds check, and Compare steps through the bytes one whole kFixupStride at a time.
    if (r.Before.size() != total || r.After.size() != total || total % kFixupStride != 0) ok = false;
    return r;
  }
  BitmapSpan Span() {
    BitmapSpan s;
    s.Lcn = U64(), s.Count = U64();
    // Each sector takes three 8-byte numbers, hence 24.
    s.Sectors.resize(Count(24));
    for (BitmapSpan::Sector& sector : s.Sectors)
      sector.Offset = U64(), sector.FirstByte = U64(), sector.Length = uint32_t(U64());
    return s;
  }
  bool AtEnd() const { return at_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_, at_ = 0;
};

// Xors in one byte at a time and multiplies, wrapping at 64 bits, so both the values and the order
// of the bytes count. It detects a cut or damaged file.
uint64_t Checksum(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Lays the journal out as magic, volume key, place of $MFT, session records, the optional move and
// a checksum. Decode reads the same fields in the same order, so the two must change together.
std::vector<uint8_t> Encode(const Journal& j) {
  Writer w;
  w.bytes.assign(kMagic, kMagic + 8);
  w.U64(j.Key.Serial), w.U64(j.Key.Sectors), w.U64(j.Key.MftLcn);
  w.U64(j.Mft.ClusterBytes), w.U64(j.Mft.RecordBytes), w.U64(j.Mft.Records), w.U64(j.Mft.Runs.size());
  // A negative Lcn keeps its bit pattern through the unsigned cast, and Decode's cast back to
  // int64_t restores it.
  for (const MetafileRun& run : j.Mft.Runs) w.U64(run.Vcn), w.U64(run.Length), w.U64(uint64_t(run.Lcn));
  w.U64(j.Session.size());
  for (const RecordWrite& r : j.Session) w.Record(r);
  // Stored as a number, 0 or 1. The move's fields follow only when it is 1.
  w.U64(j.HasMove);
  if (j.HasMove) {
    w.Record(j.Move);
    w.Span(j.Target);
    w.U64(j.Old.size());
    for (const BitmapSpan& s : j.Old) w.Span(s);
  }
  // The sum covers everything before it, the magic included; it is computed before U64 appends it.
  w.U64(Checksum(w.bytes.data(), w.bytes.size()));
  return w.bytes;
}

bool Decode(const std::vector<uint8_t>& bytes, Journal* j) {
  // 16 bytes is the least that holds the magic and the checksum, and it keeps the subtractions
  // below from wrapping.
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, 8) != 0) return false;
  const size_t body = bytes.size() - 8;
  if (Checksum(bytes.data(), body) != ReadLe64(bytes.data() + body)) return false;
  // The reader sees only what lies between magic and checksum: of a 100-byte file body is 92, and
  // the reader gets the 84 bytes from offset 8.
  Reader r(bytes.data() + 8, body - 8);
  j->Key.Serial = r.U64(), j->Key.Sectors = r.U64(), j->Key.MftLcn = r.U64();
  j->Mft.ClusterBytes = uint32_t(r.U64()), j->Mft.RecordBytes = uint32_t(r.U64()), j->Mft.Records = r.U64();
  j->Mft.Runs.resize(r.Count(24));
  for (MetafileRun& run : j->Mft.Runs) run.Vcn = r.U64(), run.Length = r.U64(), run.Lcn = int64_t(r.U64());
  // A record is at least three empty lists, each an 8-byte count, hence 24. A span's minimum below
  // is also 24: Lcn, Count and the number of sectors.
  j->Session.resize(r.Count(24));
  for (RecordWrite& s : j->Session) s = r.Record();
  j->HasMove = r.U64() != 0;
  if (j->HasMove) {
    j->Move = r.Record();
    j->Target = r.Span();
    j->Old.resize(r.Count(24));
    for (BitmapSpan& s : j->Old) s = r.Span();
  }
  // Bytes left over mean that the layout was not the expected one, so they are refused like a
  // short file.
  return r.ok && r.AtEnd();
}

// ---- the folder ----------------------------------------------------------------------------------

// Journals of a dry run: the moves land in an overlay, so must their journal.
std::mutex memoryMutex;
// Callers hold memoryMutex for as long as they use the map or an iterator into it.
std::map<std::string, std::vector<uint8_t>>& MemoryJournals() {
  static std::map<std::string, std::vector<uint8_t>> journals;
  return journals;
}

// Picks the state folder: XDG_STATE_HOME, else .local/state under HOME, else under the home of the
// effective user's passwd entry. A relative path in either variable is ignored, as it would depend
// on the working directory. Empty when nothing is found.
std::string Base() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return state;
  const char* home = getenv("HOME");
  std::string base;
  if (home && home[0] == '/') {
    base = home;
  } else if (const passwd* user = getpwuid(geteuid())) {
    base = user->pw_dir ? user->pw_dir : "";
  }
  return base.empty() ? std::string() : base + "/.local/state";
}

// Opens the folder of journals, making what is missing of it (0700) when `make`; else -1 with errno
// ENOENT when it is missing. The base is taken as the user set it; below it no symbolic link is
// followed, and the two folders of our own must belong to the user and be closed to others, so that
// nobody else can plant or read a journal there.
int OpenFolder(bool make, std::string* why) {
  const std::string base = Base();
  if (base.empty()) {
    *why = "no state folder: neither XDG_STATE_HOME nor HOME is set";
    return -1;
  }
  // Looking up creates nothing. The walk opens one component at a time relative to the last, so
  // what was opened cannot be swapped by renaming a path in between.
  if (!make) {
    const int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int at = fd;
    for (const char* part : {"vantrelo", "ntfs-journals"}) {
      if (at < 0) break;
      const int next = openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // close may change errno, and LoadJournal and RemoveJournal tell a missing folder from an
      // unusable one by the errno of this openat.
      const int saved = errno;
      close(at);
      errno = saved;
      at = next;
    }
    struct stat info {};
    // Any permission bit for group or others refuses the folder: mode 0750 leaves 050 after the
    // mask, 0700 leaves 0.
    if (at >= 0 && (fstat(at, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0)) {
      close(at);
      *why = JournalFolder() + " is not a folder of this user closed to others";
      // Set explicitly so that callers do not take a refused folder for a missing one.
      errno = EPERM;
      return -1;
    }
    return at;
  }
  // The base itself may be missing in part (~/.local/state on a fresh system): made from the home up.
  std::string made;
  // Tries each prefix that ends before a slash, then the whole path: /home/u/.local/state gives
  // /home, /home/u, /home/u/.local and /home/u/.local/state. Starting at 1 skips the empty prefix
  // before the leading slash.
  for (size_t at = 1; at <= base.size(); ++at) {
    if (at != base.size() && base[at] != '/') continue;
    made = base.substr(0, at);
    struct stat info {};
    // mkdir can fail with something other than EEXIST on a directory that is already there, for
    // instance on a read-only file system, so stat has the last word. A plain file in the way
    // passes as EEXIST and is caught by O_DIRECTORY in the open below.
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST &&
        (stat(made.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
      *why = "cannot make " + made + ": " + strerror(errno);
      return -1;
    }
  }
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + base + ": " + strerror(errno);
    return -1;
  }
  for (const char* part : {"vantrelo", "ntfs-journals"}) {
    // An existing entry is accepted here, because the checks after openat apply equally to a
    // folder just made and to one found.
    if (mkdirat(fd, part, 0700) != 0 && errno != EEXIST) {
      *why = std::string("cannot make ") + part + " in " + base + ": " + strerror(errno);
      close(fd);
      return -1;
    }
    const int next = openat(fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    struct stat info {};
    if (next < 0 || fstat(next, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
      *why = JournalFolder() + " is not a folder of this user closed to others";
      if (next >= 0) close(next);
      return -1;
    }
    fd = next;
  }
  return fd;
}

}  // namespace

// Translates a byte range of a metafile into device ranges by walking its runs. With 4096-byte
// clusters and runs of 4 clusters at Lcn 100 and then at Lcn 200, offset 12288 and length 8192
// give 4096 bytes at 421888 and 4096 at 819200. On false, *out may hold the pieces found so far.
bool PiecesOf(const std::vector<MetafileRun>& runs, uint32_t clusterBytes, uint64_t offset, uint64_t length,
              std::vector<DevicePiece>* out) {
  out->clear();
  while (length > 0) {
    const uint64_t vcn = offset / clusterBytes;
    const MetafileRun* run = nullptr;
    for (const MetafileRun& r : runs)
      if (vcn >= r.Vcn && vcn < r.Vcn + r.Length) run = &r;
    // Bytes outside the runs, or in a run with a negative Lcn, have no place on the device.
    if (!run || run->Lcn < 0) return false;
    const uint64_t end = (run->Vcn + run->Length) * clusterBytes;
    const uint64_t take = std::min(length, end - offset);
    const uint64_t device = uint64_t(run->Lcn) * clusterBytes + (offset - run->Vcn * clusterBytes);
    // Runs that follow one another on the device are joined, so they take one request.
    if (!out->empty() && out->back().Offset + out->back().Length == device)
      out->back().Length += uint32_t(take);
    else
      out->push_back(DevicePiece{device, uint32_t(take)});
    offset += take;
    length -= take;
  }
  return true;
}

// Finds the $Bitmap sectors that hold the bits of the given clusters; the bit of cluster c is in
// byte c / 8. With 512-byte sectors, clusters 4090 to 4099 lie in bytes 511 and 512, so the span
// gets the sectors at 0 and 512.
bool SpanOf(const std::vector<MetafileRun>& bitmapRuns, uint32_t clusterBytes, uint32_t sectorBytes, uint64_t lcn,
            uint64_t count, BitmapSpan* out) {
  *out = BitmapSpan{lcn, count, {}};
  // Without this, lcn + count - 1 would name the cluster before lcn, or wrap when lcn is 0.
  if (count == 0) return true;
  const uint64_t first = lcn / 8 / sectorBytes * sectorBytes;
  const uint64_t end = ((lcn + count - 1) / 8 / sectorBytes + 1) * sectorBytes;
  for (uint64_t at = first; at < end; at += sectorBytes) {
    std::vector<DevicePiece> pieces;
    // Each sector is later read and written as one request at one offset, so it must lie in one
    // piece on the device.
    if (!PiecesOf(bitmapRuns, clusterBytes, at, sectorBytes, &pieces) || pieces.size() != 1) return false;
    out->Sectors.push_back(BitmapSpan::Sector{pieces[0].Offset, at, sectorBytes});
  }
  return true;
}

bool ReadVolumeKey(BlockDevice& device, VolumeKey* out) {
  uint8_t boot[512];
  if (device.Read(0, boot, sizeof boot) != 0) return false;
  out->Sectors = ReadLe64(boot + 0x28);
  out->MftLcn = ReadLe64(boot + 0x30);
  out->Serial = ReadLe64(boot + 0x48);
  return true;
}

// Serves the messages; OpenFolder walks from Base itself. The tilde form only gives the user
// something to read when no base is known.
std::string JournalFolder() {
  const std::string base = Base();
  return (base.empty() ? std::string("~/.local/state") : base) + "/vantrelo/ntfs-journals";
}

// Holds hex digits, dashes and the suffix but no slash, so openat takes it as one component. The
// longest name is 58 characters, which fits the buffer.
std::string JournalName(const VolumeKey& key) {
  char name[80];
  std::snprintf(name, sizeof name, "%016llx-%llx-%llx.journal", static_cast<unsigned long long>(key.Serial),
                static_cast<unsigned long long>(key.Sectors), static_cast<unsigned long long>(key.MftLcn));
  return name;
}

// A dry run looks in memory first and then on disk, so it also sees a journal that a real run
// left. None means there is nothing to recover; Unreadable means a journal may exist but cannot be
// used.
JournalFound LoadJournal(const VolumeKey& key, Journal* out, std::string* why) {
  const std::string name = JournalName(key);
  std::vector<uint8_t> bytes;
  if (IsDryRun()) {
    std::lock_guard<std::mutex> lock(memoryMutex);
    auto it = MemoryJournals().find(name);
    if (it != MemoryJournals().end()) bytes = it->second;
  }
  // An encoded journal is never empty, so empty bytes mean that memory had none.
  if (bytes.empty()) {
    const int folder = OpenFolder(false, why);
    if (folder < 0) return errno == ENOENT ? JournalFound::None : JournalFound::Unreadable;
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(folder);
    if (fd < 0 && errno == ENOENT) return JournalFound::None;
    struct stat info {};
    // O_NOFOLLOW makes a symbolic link fail in openat, and only a regular file of this user within
    // the size limit is read.
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        uint64_t(info.st_size) > kMostBytes) {
      *why = "the journal " + JournalFolder() + "/" + name + " cannot be read";
      if (fd >= 0) close(fd);
      return JournalFound::Unreadable;
    }
    bytes.resize(size_t(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
      // An error or an early end leaves the buffer short; it is cut to what arrived, and Decode
      // then refuses it by its checksum.
      if (got <= 0) break;
      done += size_t(got);
    }
    close(fd);
    bytes.resize(done);
  }
  // The key inside must match as well as the name, or a file copied or renamed to this name would
  // be replayed on the wrong volume.
  if (!Decode(bytes, out) || !(out->Key == key)) {
    *why = "the journal " + JournalFolder() + "/" + name + " is damaged";
    return JournalFound::Unreadable;
  }
  return JournalFound::Found;
}

// Writes a complete new file beside the old one and renames it into place, so an interruption
// leaves either the old journal or the new one, never half of one.
bool SaveJournal(const Journal& journal, std::string* why) {
  const std::string name = JournalName(journal.Key);
  const std::vector<uint8_t> bytes = Encode(journal);
  if (IsDryRun()) {
    std::lock_guard<std::mutex> lock(memoryMutex);
    MemoryJournals()[name] = bytes;
    return true;
  }
  const int folder = OpenFolder(true, why);
  if (folder < 0) return false;
  const std::string temporary = name + ".new";
  // A leftover from an interrupted save would make O_EXCL fail.
  unlinkat(folder, temporary.c_str(), 0);
  const int fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    ok = put > 0;
    if (ok) done += size_t(put);
  }
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an incomplete file.
  ok = ok && fsync(fd) == 0;
  // close stands before ok in the condition so that it runs even after an earlier failure.
  if (fd >= 0) ok = close(fd) == 0 && ok;
  // Syncing the folder makes the rename itself last through a power cut.
  ok = ok && renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 && fsync(folder) == 0;
  if (!ok) {
    *why = "the journal cannot be written in " + JournalFolder() + ": " + strerror(errno);
    unlinkat(folder, temporary.c_str(), 0);
  }
  close(folder);
  return ok;
}

// A journal or folder that is already missing counts as removed. The folder is synced so that a
// power cut does not bring back a journal whose work is finished.
bool RemoveJournal(const VolumeKey& key, std::string* why) {
  const std::string name = JournalName(key);
  if (IsDryRun()) {
    std::lock_guard<std::mutex> lock(memoryMutex);
    MemoryJournals().erase(name);
    return true;
  }
  const int folder = OpenFolder(false, why);
  if (folder < 0) return errno == ENOENT;
  const bool ok = (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) && fsync(folder) == 0;
  if (!ok) *why = "the journal cannot be removed from " + JournalFolder() + ": " + strerror(errno);
  close(folder);
  return ok;
}

// ---- the device ----------------------------------------------------------------------------------

uint32_t ReadPieces(BlockDevice& device, const std::vector<DevicePiece>& pieces, std::vector<uint8_t>* out) {
  // The pieces are put end to end in list order, the layout of RecordWrite's Before and After, so
  // the result can be compared with them directly.
  out->clear();
  for (const DevicePiece& p : pieces) {
    const size_t at = out->size();
    out->resize(at + p.Length);
    if (const uint32_t error = device.Read(p.Offset, out->data() + at, p.Length)) return error;
  }
  return 0;
}

// The caller must pass at least as many bytes as the pieces' lengths add up to. An error partway
// leaves the earlier pieces written.
uint32_t WritePieces(BlockDevice& device, const std::vector<DevicePiece>& pieces, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  for (const DevicePiece& p : pieces) {
    if (const uint32_t error = device.Write(p.Offset, bytes.data() + at, p.Length)) return error;
    at += p.Length;
  }
  return 0;
}

namespace {

// The span's clusters whose bits lie in a sector's bytes, as bit positions there.
template <typename Visit>
void BitsIn(const BitmapSpan& span, const BitmapSpan::Sector& sector, Visit visit) {
  // Cuts the span to the sector's bits. Clusters 4090 to 4099 and a 512-byte sector whose
  // FirstByte is 512 give bits 4096 to 4099, visited as 0 to 3. Without an overlap, from is not
  // below to and nothing is visited.
  const uint64_t firstBit = sector.FirstByte * 8, endBit = firstBit + uint64_t(sector.Length) * 8;
  const uint64_t from = std::max(span.Lcn, firstBit), to = std::min(span.Lcn + span.Count, endBit);
  for (uint64_t c = from; c < to; ++c) visit(size_t(c - firstBit));
}

}  // namespace

// Reads each sector, changes only the span's bits and writes it back, so neighbouring clusters
// keep their state. *changed grows by one for each sector written and is not reset here. The
// caller flushes.
uint32_t WriteBits(BlockDevice& device, const BitmapSpan& span, bool set, unsigned* changed) {
  std::vector<uint8_t> bytes;
  for (const BitmapSpan::Sector& sector : span.Sectors) {
    bytes.resize(sector.Length);
    if (const uint32_t error = device.Read(sector.Offset, bytes.data(), bytes.size())) return error;
    const std::vector<uint8_t> was = bytes;
    BitsIn(span, sector, [&](size_t bit) {
      const uint8_t mask = uint8_t(1u << (bit % 8));
      bytes[bit / 8] = set ? uint8_t(bytes[bit / 8] | mask) : uint8_t(bytes[bit / 8] & ~mask);
    });
    // Bits already as wanted cost no write, so repeating a finished step leaves the device alone.
    if (bytes == was) continue;
    if (const uint32_t error = device.Write(sector.Offset, bytes.data(), bytes.size())) return error;
    if (changed) ++*changed;
  }
  return 0;
}

uint32_t BitsClear(BlockDevice& device, const BitmapSpan& span, bool* clear) {
  *clear = true;
  std::vector<uint8_t> bytes;
  for (const BitmapSpan::Sector& sector : span.Sectors) {
    bytes.resize(sector.Length);
    if (const uint32_t error = device.Read(sector.Offset, bytes.data(), bytes.size())) return error;
    // A single set bit makes the result false for good; a span without sectors counts as clear.
    BitsIn(span, sector, [&](size_t bit) { *clear = *clear && !((bytes[bit / 8] >> (bit % 8)) & 1); });
  }
  return 0;
}

namespace {

// Other makes Recover stop before it writes anything. Torn can be repaired, because the journal
// has the whole Before.
enum class Holds { Before, After, Torn, Other };

// What a record's place holds now: its bytes before or after the write, a mix of the two stride by
// stride (a write torn between sectors), or something the journal never wrote.
Holds Compare(const std::vector<uint8_t>& now, const RecordWrite& r) {
  // When Before and After are equal the answer is Before, and there is nothing to undo.
  if (now == r.Before) return Holds::Before;
  if (now == r.After) return Holds::After;
  // In a record of two strides, the first matching After and the second matching Before gives
  // Torn. One stride that matches neither gives Other.
  for (size_t at = 0; at < now.size(); at += kFixupStride) {
    const auto stride = [&](const std::vector<uint8_t>& v) {
      return std::equal(now.begin() + ptrdiff_t(at), now.begin() + ptrdiff_t(at + kFixupStride),
                        v.begin() + ptrdiff_t(at));
    };
    if (!stride(r.Before) && !stride(r.After)) return Holds::Other;
  }
  return Holds::Torn;
}

// Whether a record in use names a cluster of the span. A record in use that cannot be read is taken
// to name it: the span's clusters then stay in use, which loses no data.
uint32_t Claimed(BlockDevice& device, const MftPlace& mft, const BitmapSpan& span, bool* claimed) {
  *claimed = true;
  // Every return of 0 before the end leaves *claimed true, so an unusable description of $MFT
  // keeps the clusters in use.
  if (mft.ClusterBytes == 0 || mft.RecordBytes < kFixupStride || mft.Records == 0) return 0;
  // Reading in batches keeps memory bounded however large $MFT is: 600 records are read as 256,
  // 256 and 88.
  constexpr uint64_t kBatch = 256;
  std::vector<uint8_t> bytes, record;
  std::vector<Attribute> attributes;
  std::vector<MappedRun> runs;
  for (uint64_t first = 0; first < mft.Records; first += kBatch) {
    const uint64_t n = std::min(kBatch, mft.Records - first);
    std::vector<DevicePiece> pieces;
    if (!PiecesOf(mft.Runs, mft.ClusterBytes, first * mft.RecordBytes, n * mft.RecordBytes, &pieces)) return 0;
    if (const uint32_t error = ReadPieces(device, pieces, &bytes)) return error;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* at = bytes.data() + i * mft.RecordBytes;
      // $Volume holds no clusters, and the session's own write of it may be what was torn.
      if (first + i == kVolumeRecord || std::memcmp(at, "FILE", 4) != 0 ||
          !(ReadLe16(at + record::kFlags) & record::kInUse))
        continue;
      // RemoveFixups changes the record it is given, so it works on a copy and the batch stays as
      // read.
      record.assign(at, at + mft.RecordBytes);
      if (!RemoveFixups(&record) || !ListAttributes(record, &attributes)) return 0;
      for (const Attribute& a : attributes) {
        // A resident attribute keeps its value inside the record and names no clusters.
        if (!a.NonResident) continue;
        if (!DecodeRuns(record, a, &runs)) return 0;
        // Both ranges exclude their end: a run of 10 at Lcn 100 overlaps a span that starts at 109
        // but not one that starts at 110. Runs with a negative Lcn have no clusters and are passed
        // over.
        for (const MappedRun& run : runs)
          if (run.Lcn >= 0 && uint64_t(run.Lcn) < span.Lcn + span.Count && span.Lcn < uint64_t(run.Lcn) + run.Length)
            return 0;
      }
    }
  }
  *claimed = false;
  return 0;
}

// Clears the span's bits unless they are clear already or a record in use names one of its clusters.
uint32_t Release(BlockDevice& device, const MftPlace& mft, const BitmapSpan& span) {
  // The bits are tested first because that takes a few sector reads, while Claimed may read all of
  // $MFT. A recovery that is repeated usually ends here.
  bool clear = false, claimed = true;
  if (const uint32_t error = BitsClear(device, span, &clear)) return error;
  if (clear) return 0;
  if (const uint32_t error = Claimed(device, mft, span, &claimed)) return error;
  return claimed ? 0 : WriteBits(device, span, false);
}

}  // namespace

// Works in two phases: it first reads and classifies every journaled place, then writes. If any
// place holds foreign bytes, it returns NotThisVolume with the device untouched. Run again after
// an interruption, it finds places that are Before, After or Torn and can carry on.
Recovery Recover(BlockDevice& device, const Journal& journal, std::string* why) {
  std::vector<Holds> session;
  Holds move = Holds::Before;
  std::vector<uint8_t> now;
  for (const RecordWrite& r : journal.Session) {
    if (const uint32_t error = ReadPieces(device, r.Pieces, &now)) return *why = "it cannot be read", Recovery::Failed;
    session.push_back(Compare(now, r));
  }
  if (journal.HasMove) {
    if (const uint32_t error = ReadPieces(device, journal.Move.Pieces, &now))
      return *why = "it cannot be read", Recovery::Failed;
    move = Compare(now, journal.Move);
  }
  if (move == Holds::Other || std::find(session.begin(), session.end(), Holds::Other) != session.end()) {
    *why = "the volume was changed since";
    return Recovery::NotThisVolume;
  }
  // Takes the error code only to fit the calls below; the caller learns the reason from *why.
  auto failed = [&](uint32_t) {
    *why = "the volume cannot be written";
    return Recovery::Failed;
  };
  if (journal.HasMove) {
    // The record decides the direction: once it holds After it names the target clusters, so the
    // move is completed rather than undone.
    if (move == Holds::After) {
      // Switched: the copy is the item's, the old clusters are free.
      if (const uint32_t error = WriteBits(device, journal.Target, true)) return failed(error);
      for (const BitmapSpan& old : journal.Old)
        if (const uint32_t error = Release(device, journal.Mft, old)) return failed(error);
    } else {
      // Not switched, or torn on the way: the record as it was, the copy's clusters free again.
      if (move == Holds::Torn)
        if (const uint32_t error = WritePieces(device, journal.Move.Pieces, journal.Move.Before)) return failed(error);
      // The old record must be on the device before the target's bits are cleared, or a power cut
      // could leave a record that names clusters marked free. Release also reads $MFT from the
      // device, where a torn record would make it keep the clusters.
      if (const uint32_t error = device.Flush()) return failed(error);
      if (const uint32_t error = Release(device, journal.Mft, journal.Target)) return failed(error);
    }
    // The bitmap must be on the device before the dirty flag goes, so that an interrupted repair
    // still leaves the volume marked dirty.
    if (const uint32_t error = device.Flush()) return failed(error);
  }
  // The dirty flag the session set, cleared: $Volume as it was, in $MFT and then $MFTMirr.
  for (size_t i = 0; i < journal.Session.size(); ++i) {
    // This copy already has its old bytes, either because the session never wrote it or because an
    // earlier recovery restored it.
    if (session[i] == Holds::Before) continue;
    if (const uint32_t error = WritePieces(device, journal.Session[i].Pieces, journal.Session[i].Before))
      return failed(error);
    // Flushing after each copy means that one is whole on the device before the next is touched.
    if (const uint32_t error = device.Flush()) return failed(error);
  }
  return Recovery::Done;
}

}  // namespace posix::ntfs
