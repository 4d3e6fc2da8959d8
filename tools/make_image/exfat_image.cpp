// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/make_image/exfat_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/posix/little_endian.h"

namespace make_image {

namespace {

using posix::WriteLe16;
using posix::WriteLe32;

// Builds exFAT volumes in memory and then writes them into an image file, with every choice drawn
// from a seeded generator so that the same options give the same image. MakeExfatImage checks the
// options, divides the disk and gives each volume its own Builder, whose Build must succeed before
// Write is called. Build settles the geometry, makes the tree, fixes the sizes and hands out
// clusters; Write turns that state into the boot regions, FAT, bitmap, directories and file
// contents, and records what a reader should find. Both share the cluster map and the item list,
// in which index 0 is the root. An added, removed or moved random draw changes what follows it.
constexpr uint32_t kSector = 512;
constexpr uint32_t kEnd = 0xFFFFFFFFu;

void WriteLe64(uint8_t* p, uint64_t v) {
  WriteLe32(p, uint32_t(v));
  WriteLe32(p + 4, uint32_t(v >> 32));
}

// A splitmix64 generator: the state advances by a fixed step and the output is a mix of it, so the
// sequence depends on the seed alone and is the same on each run.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // A bound of 0 returns 0 without drawing, so such a call leaves the sequence where it was.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  // Keeps the top 53 bits and divides by 2 to the 53rd, so the result is at least 0 and below 1.
  double Unit() { return double(Next() >> 11) / 9007199254740992.0; }
};

// The up-case table this writer uses: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the
// full-width Latin letters; every other unit maps to itself.
std::vector<uint16_t> UpcaseMap() {
  std::vector<uint16_t> map(65536);
  for (uint32_t u = 0; u < 65536; ++u) map[u] = uint16_t(u);
  for (uint32_t u = 'a'; u <= 'z'; ++u) map[u] = uint16_t(u - 32);
  for (uint32_t u = 0xE0; u <= 0xFE; ++u)
    if (u != 0xF7) map[u] = uint16_t(u - 32);
  // The capital of 0xFF lies outside Latin-1, so the distance of 32 used above does not apply.
  map[0xFF] = 0x178;
  for (uint32_t u = 0x101; u <= 0x17F; u += 2)
    if (u != 0x131 && u != 0x138 && u != 0x149 && u != 0x17F) map[u] = uint16_t(u - 1);
  // 0x3C2, the final sigma, keeps its own value because 0x3A2, 32 below it, is not an assigned
  // letter.
  for (uint32_t u = 0x3B1; u <= 0x3C9; ++u)
    if (u != 0x3C2) map[u] = uint16_t(u - 32);
  for (uint32_t u = 0x430; u <= 0x44F; ++u) map[u] = uint16_t(u - 32);
  // These sixteen letters have their capitals at 0x400 to 0x40F, 80 below, unlike the block above
  // at 32.
  for (uint32_t u = 0x450; u <= 0x45F; ++u) map[u] = uint16_t(u - 80);
  for (uint32_t u = 0xFF41; u <= 0xFF5A; ++u) map[u] = uint16_t(u - 32);
  return map;
}

// Compressed as exFAT allows: a run of units that map to themselves is 0xFFFF and its length.
std::vector<uint8_t> UpcaseTable(const std::vector<uint16_t>& map) {
  std::vector<uint16_t> units;
  for (uint32_t u = 0; u < 65536;) {
    uint32_t same = 0;
    while (u + same < 65536 && map[u + same] == u + same) ++same;
    // A marker and a length take two units, so a run of one or two is no shorter compressed. Units
    // 0 to 0x60 map to themselves and become 0xFFFF, 97; the 26 small letters that follow are
    // written out one by one.
    if (same > 2) {
      units.push_back(0xFFFF);
      // The length fits 16 bits because the letters mapped above break up the 65536 units; the
      // longest run, 0x460 to 0xFF40, is 64225 units.
      units.push_back(uint16_t(same));
      u += same;
    } else {
      units.push_back(map[u++]);
    }
  }
  std::vector<uint8_t> bytes(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) WriteLe16(&bytes[i * 2], units[i]);
  return bytes;
}

// Rotates the sum right by one bit and adds the next byte, as exFAT does for its 32-bit checksums.
// The skip positions are byte indexes left out of the sum; their default of SIZE_MAX matches no
// index.
uint32_t Rotate32(const uint8_t* data, size_t length, uint32_t sum, size_t skipA = SIZE_MAX, size_t skipB = SIZE_MAX,
                  size_t skipC = SIZE_MAX) {
  for (size_t i = 0; i < length; ++i)
    if (i != skipA && i != skipB && i != skipC) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
  return sum;
}

// Decodes by the lead byte alone and does not reject malformed input. A code point above 0xFFFF
// becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const uint8_t c = uint8_t(utf8[i]);
    uint32_t cp = c;
    int n = 1;
    if (c >= 0xF0)
      cp = c & 7, n = 4;
    else if (c >= 0xE0)
      cp = c & 15, n = 3;
    else if (c >= 0xC0)
      cp = c & 31, n = 2;
    // The bound on the string's size stops a sequence that is cut short from reading past the end.
    for (int k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (uint8_t(utf8[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

struct Item {
  // Parent and Children are indexes into the builder's list, not pointers, so they stay valid
  // while the list grows.
  int Parent = -1;
  bool Directory = false;
  std::string Name;  // UTF-8
  std::u16string Units;
  uint64_t Size = 0;  // files: bytes; folders: set when laid out
  // Selects the file's contents: FillContent makes the bytes from this key and the offset.
  uint64_t Key = 0;
  uint16_t Attributes = 0x20;
  // Date and time in the packed DOS form, the date in the upper 16 bits.
  uint32_t Stamp = 0;
  uint8_t TenMs = 0, Offset = 0;
  std::vector<int> Children;
  // In the order of the item's data; empty for a file of no bytes.
  std::vector<uint32_t> Clusters;
  // Tells whether the item needs a FAT chain. It decides both the flag in the directory entry and
  // whether Write fills in the chain, so the two agree.
  bool Chained = false;
};

// Build picks from this list with the literal bound 9, and from the folder list with 4, so a
// change in length needs the same change there.
const char* const kNames[] = {"IMG_%04u.JPG",
                              "Quarterly report %u.txt",
                              "notes.%u.log",
                              "Ünïcödé %u.txt",
                              "日本語 %u.dat",
                              "Ελληνικά %u.doc",
                              "Привет %u.bin",
                              "emoji 😀 %u.txt",
                              "a rather long file name that needs several name entries to hold it all %u.html"};
const char* const kFolders[] = {"DCIM %u", "Données %u", "深い %u", "projects.%u"};

std::string Named(const char* format, uint32_t n) {
  char buffer[160];
  snprintf(buffer, sizeof buffer, format, n);
  return buffer;
}

// Offsets and lengths are in sectors from the start of the volume. The FAT begins at sector 32,
// clear of the two boot regions, which take sectors 0 to 23.
struct Geometry {
  uint64_t Sectors = 0, FatOffset = 32, FatLength = 0, HeapOffset = 0;
  uint32_t SectorsPerCluster = 0, Clusters = 0;
  uint32_t ClusterBytes() const { return SectorsPerCluster * kSector; }
};

class Builder {
 public:
  Builder(const ImageOptions& options, uint64_t sectors, uint64_t seed, uint32_t partition)
      : o_(options), random_{seed}, partition_(partition) {
    g_.Sectors = sectors;
  }
  bool Build(std::string& error);
  bool Write(int fd, uint64_t at, ImageResult& result, std::string& error);

 private:
  // Hands out the next free cluster at or after the cursor and marks it used. The cursor does not
  // go back, so clusters it was moved past stay free as holes. It returns 0 when the heap is used
  // up, which cannot be mistaken for a cluster because numbering starts at 2.
  uint32_t Take() {
    while (cursor_ < g_.Clusters + 2 && used_[cursor_]) ++cursor_;
    if (cursor_ >= g_.Clusters + 2) return 0;
    used_[cursor_] = true;
    return cursor_++;
  }
  std::vector<uint8_t> DirectoryBytes(int index);

  // Held by reference, so the options must outlive the builder.
  const ImageOptions& o_;
  Random random_;
  uint32_t partition_;
  Geometry g_;
  std::vector<Item> items_;
  // Indexed by cluster number, hence two entries longer than the heap.
  std::vector<bool> used_;
  uint32_t cursor_ = 2;
  std::vector<uint16_t> upcase_;
  std::vector<uint8_t> upcaseBytes_;
  std::vector<uint32_t> bitmapClusters_, upcaseClusters_;
};

bool Builder::Build(std::string& error) {
  uint32_t cluster = o_.ClusterBytes;
  const uint64_t bytes = g_.Sectors * kSector;
  // Without a requested size: 4 KiB up to 256 MiB, 32 KiB up to 32 GiB, and 128 KiB beyond.
  if (cluster == 0) cluster = bytes <= (256ull << 20) ? 4096 : bytes <= (32ull << 30) ? 32768 : 131072;
  if (cluster < kSector || (cluster & (cluster - 1)) != 0 || cluster > (32u << 20)) {
    error = "the cluster size must be a power of two from 512 bytes to 32 MiB";
    return false;
  }
  g_.SectorsPerCluster = cluster / kSector;
  // The FAT holds the heap's clusters; the heap starts on a cluster boundary after it.
  for (int pass = 0; pass < 3; ++pass) {
    // The FAT's length depends on the cluster count, which depends on where the FAT ends, so the
    // passes close in on both. With 131072 sectors and 8 per cluster, the first pass puts the heap
    // at 32 with 16380 clusters and a FAT of 128 sectors; the second moves the heap to 160 with
    // 16364 clusters, and the third repeats that.
    g_.HeapOffset =
        (g_.FatOffset + g_.FatLength + g_.SectorsPerCluster - 1) / g_.SectorsPerCluster * g_.SectorsPerCluster;
    // Leaving here keeps the offset past the end, which the check after the loop turns into an
    // error.
    if (g_.HeapOffset >= g_.Sectors) break;
    g_.Clusters = uint32_t(std::min<uint64_t>((g_.Sectors - g_.HeapOffset) / g_.SectorsPerCluster, 0xFFFFFFF5u));
    g_.FatLength = (uint64_t(g_.Clusters + 2) * 4 + kSector - 1) / kSector;
  }
  if (g_.HeapOffset >= g_.Sectors || g_.Clusters < 16) {
    error = "the volume is too small for exFAT";
    return false;
  }
  used_.assign(size_t(g_.Clusters) + 2, false);
  // Clusters 0 and 1 do not exist; marking them used keeps them out of allocation.
  used_[0] = used_[1] = true;
  upcase_ = UpcaseMap();
  upcaseBytes_ = UpcaseTable(upcase_);
  // One bit per cluster, rounded up to bytes and then to clusters: 16364 clusters need 2046 bytes,
  // which is one cluster of 4096.
  const uint64_t bitmapClusters = (uint64_t(g_.Clusters + 7) / 8 + cluster - 1) / cluster;
  // Nothing has been taken yet, so the bitmap starts at cluster 2 and the up-case table follows it
  // directly.
  for (uint64_t i = 0; i < bitmapClusters; ++i) bitmapClusters_.push_back(Take());
  for (uint64_t i = 0; i < (upcaseBytes_.size() + cluster - 1) / cluster; ++i) upcaseClusters_.push_back(Take());

  // The tree: folders first (the first few nested in a line), then the files.
  items_.push_back(Item());
  items_[0].Directory = true;
  std::vector<int> folders{0};
  // A negative count asks for the default of one folder per twelve files, but at least one.
  const uint32_t folderCount = o_.Dirs >= 0 ? uint32_t(o_.Dirs) : std::max<uint32_t>(1, o_.Files / 12);
  uint32_t serial = 1;
  // Days stop at 28 so that the date exists in any month; the seconds field counts in steps of
  // two.
  auto stamp = [&](Item& item) {
    const uint32_t year = 2000 + uint32_t(random_.Below(26));
    item.Stamp = ((year - 1980) << 25) | uint32_t(1 + random_.Below(12)) << 21 | uint32_t(1 + random_.Below(28)) << 16 |
                 uint32_t(random_.Below(24)) << 11 | uint32_t(random_.Below(60)) << 5 | uint32_t(random_.Below(30));
    item.TenMs = uint8_t(random_.Below(200));
    item.Offset = uint8_t(0x80 | (random_.Below(9) * 4));  // UTC to UTC+8 hours
  };
  // Returns the new item's index. Both lists are reached by index because the push may move the
  // items.
  auto add = [&](Item item, int parent) {
    item.Parent = parent;
    item.Units = Utf16(item.Name);
    stamp(item);
    items_.push_back(item);
    items_[parent].Children.push_back(int(items_.size() - 1));
    return int(items_.size() - 1);
  };
  for (uint32_t i = 0; i < folderCount; ++i) {
    Item folder;
    folder.Directory = true;
    folder.Attributes = 0x10;
    folder.Name = Named(kFolders[random_.Below(4)], serial++);
    // The first six folders each go into the one made just before, the first of them into the
    // root, which gives a path six deep; later ones take a random parent.
    folders.push_back(add(folder, i < 6 ? folders.back() : folders[random_.Below(folders.size())]));
  }
  const uint64_t clusterBytes = cluster;
  uint64_t budget = (uint64_t(g_.Clusters) - bitmapClusters - upcaseClusters_.size()) * clusterBytes;
  // Nearly full leaves room for the folders and the holes between pieces.
  budget = o_.NearlyFull ? budget * 96 / 100 - uint64_t(o_.Files / 8 + 16) * clusterBytes : budget / 2;
  // Sizes are drawn evenly from 1 to twice this figure, so they average about this much.
  const uint64_t perFile = std::max<uint64_t>(1, budget / std::max<uint32_t>(1, o_.Files + 1));
  for (uint32_t i = 0; i < o_.Files; ++i) {
    Item file;
    // The first file is empty and goes into the root, so each image with files has one without
    // clusters.
    file.Name = i == 0 ? "empty.txt" : Named(kNames[random_.Below(9)], serial++);
    file.Size = i == 0 ? 0 : 1 + random_.Below(perFile * 2);
    // The shift leaves the low 20 bits to the file's number, so that files of one volume get
    // different contents.
    file.Key = (o_.Seed << 20) ^ (uint64_t(partition_) << 56) ^ i;
    file.Attributes = random_.Unit() < 0.05 ? 0x21 : 0x20;
    add(file, i == 0 ? 0 : folders[random_.Below(folders.size())]);
  }
  if (o_.BigFileBytes > 0) {
    Item big;
    big.Name = "big.bin";
    big.Size = o_.BigFileBytes;
    big.Key = o_.Seed ^ 0xB16;
    add(big, 0);
  }
  // Random sizes may overshoot the budget: scale them down to it.
  uint64_t total = 0;
  // Counted in whole clusters; folders still have size 0 here. The scaling below passes over the
  // last item, so big.bin keeps the size that was asked for.
  for (const Item& item : items_) total += (item.Size + clusterBytes - 1) / clusterBytes * clusterBytes;
  if (total > budget)
    for (Item& item : items_)
      if (!item.Directory && item.Size > 1 && &item != &items_.back())
        item.Size = uint64_t(double(item.Size) * double(budget) / double(total));
  // Folder sizes follow from their entry sets: File, Stream Extension and a name entry per 15 units.
  for (size_t i = items_.size(); i-- > 0;) {
    if (!items_[i].Directory) continue;
    uint64_t entries = i == 0 ? 3 : 0;  // label, bitmap, up-case table
    // Must count exactly the entries DirectoryBytes writes, because its buffer has this size. A
    // name of 16 units needs two name entries, so four in all.
    for (int child : items_[i].Children) entries += 2 + (items_[child].Units.size() + 14) / 15;
    // The extra 32 bytes keep room for a zero entry that ends the directory, so even an empty
    // folder gets one cluster.
    items_[i].Size = std::max<uint64_t>(1, (entries * 32 + 32 + clusterBytes - 1) / clusterBytes) * clusterBytes;
  }
  // Lay out: the root first, then every item in a shuffled order; a share of the multi-cluster ones
  // in pieces with others' clusters between them, and now and then a hole.
  struct Piece {
    int Index;
    uint64_t Clusters;
  };
  std::vector<Piece> pieces;
  for (size_t i = 1; i < items_.size(); ++i) {
    const uint64_t n = (items_[i].Size + clusterBytes - 1) / clusterBytes;
    // An empty file gets no piece and so no cluster.
    if (n == 0) continue;
    // Two to four parts, but no more than there are clusters: n of 2 gives 2, n of 3 gives 2 or 3.
    // An item of one cluster makes no draw.
    const int parts = n > 1 && random_.Unit() < o_.Fragment ? int(2 + random_.Below(std::min<uint64_t>(3, n - 1))) : 1;
    items_[i].Chained = parts > 1;
    uint64_t left = n;
    for (int p = 0; p < parts; ++p) {
      // An even share of what is left, with the last part taking the remainder: 10 clusters in 3
      // parts become 3, 3 and 4.
      const uint64_t take = p + 1 == parts ? left : std::max<uint64_t>(1, left / uint64_t(parts - p));
      pieces.push_back({int(i), take});
      left -= take;
    }
  }
  for (size_t i = pieces.size(); i > 1; --i) {
    const size_t j = size_t(random_.Below(i));
    // Only a swap that keeps each item's pieces in order: the chain follows the layout.
    if (pieces[i - 1].Index != pieces[j].Index) std::swap(pieces[i - 1], pieces[j]);
  }
  // Pieces of one item in their original order, so that the later ones lie later on the volume.
  std::vector<size_t> seen(items_.size(), 0);
  // Filled and later read in the same shuffled order, so each item's lengths add up to its cluster
  // count.
  std::vector<std::vector<uint64_t>> lengths(items_.size());
  for (const Piece& piece : pieces) lengths[piece.Index].push_back(piece.Clusters);
  const uint64_t rootClusters = items_[0].Size / clusterBytes;
  for (uint64_t k = 0; k < rootClusters; ++k) items_[0].Clusters.push_back(Take());
  for (const Piece& piece : pieces) {
    const uint64_t n = lengths[piece.Index][seen[piece.Index]++];
    // Moving the cursor without marking anything leaves a hole of one to four clusters. A nearly
    // full volume skips this, as it has no room to spare.
    if (!o_.NearlyFull && random_.Unit() < 0.15) cursor_ += uint32_t(1 + random_.Below(4));
    for (uint64_t k = 0; k < n; ++k) {
      const uint32_t c = Take();
      if (c == 0) {
        error = "the files do not fit: choose a bigger size or fewer files";
        return false;
      }
      // The cursor rises throughout, so the clusters of an item are in ascending order on the
      // volume however the pieces were shuffled.
      items_[piece.Index].Clusters.push_back(c);
    }
  }
  for (Item& item : items_) {
    if (item.Clusters.empty()) continue;
    // Decided again from the clusters actually given: pieces that landed side by side need no
    // chain, and a run broken by something else does.
    bool contiguous = true;
    for (size_t k = 1; k < item.Clusters.size(); ++k)
      contiguous = contiguous && item.Clusters[k] == item.Clusters[k - 1] + 1;
    // The root is chained even when contiguous: the boot sector records just its first cluster and
    // has no flag to say that the FAT can be ignored.
    item.Chained = !contiguous || (item.Directory && &item == &items_[0]);
  }
  return true;
}

// Builds a folder's whole contents, zero-filled to its size; the first zero entry ends the
// listing. It needs the finished layout, because the entries carry their items' first clusters.
std::vector<uint8_t> Builder::DirectoryBytes(int index) {
  const Item& dir = items_[index];
  std::vector<uint8_t> bytes(dir.Size, 0);
  size_t at = 0;
  if (index == 0) {
    uint8_t* label = &bytes[at];
    label[0] = 0x83;
    // Eleven bytes of UTF-8 give at most eleven units, which is what the label entry holds.
    const std::u16string text = Utf16(o_.Label.substr(0, 11));
    label[1] = uint8_t(text.size());
    for (size_t i = 0; i < text.size(); ++i) WriteLe16(label + 2 + i * 2, text[i]);
    uint8_t* bitmap = &bytes[at += 32];
    bitmap[0] = 0x81;
    WriteLe32(bitmap + 20, bitmapClusters_[0]);
    // The length is in bytes, not clusters: one bit per cluster, rounded up.
    WriteLe64(bitmap + 24, (uint64_t(g_.Clusters) + 7) / 8);
    uint8_t* upcase = &bytes[at += 32];
    upcase[0] = 0x82;
    // The checksum covers the table in its compressed form, as it is stored.
    WriteLe32(upcase + 4, Rotate32(upcaseBytes_.data(), upcaseBytes_.size(), 0));
    WriteLe32(upcase + 20, upcaseClusters_[0]);
    WriteLe64(upcase + 24, upcaseBytes_.size());
    at += 32;
  }
  for (int child : dir.Children) {
    const Item& item = items_[child];
    const size_t names = (item.Units.size() + 14) / 15;
    uint8_t* set = &bytes[at];
    set[0] = 0x85;
    // Counts the entries after this one: the stream entry and the names. A name of 16 units gives
    // 3, and the set takes 128 bytes.
    set[1] = uint8_t(1 + names);
    WriteLe16(set + 4, item.Attributes);
    for (int t = 0; t < 3; ++t) WriteLe32(set + 8 + t * 4, item.Stamp);
    // Bytes 20 and 21 refine the creation and modification times; the access time has no such
    // field.
    set[20] = item.TenMs;
    set[21] = item.TenMs;
    set[22] = set[23] = set[24] = item.Offset;
    uint8_t* stream = set + 32;
    stream[0] = 0xC0;
    // Bit 1 says the clusters are contiguous and the FAT must be ignored. It has to match Chained,
    // since Write leaves the FAT entries of unchained items zero.
    stream[1] = uint8_t(item.Clusters.empty() ? 0x01 : item.Chained ? 0x01 : 0x03);
    stream[3] = uint8_t(item.Units.size());
    // Hashes the up-cased name, low byte of each unit first, so that names differing just in case
    // get the same hash. It must use the same map as the table on the volume.
    uint16_t hash = 0;
    for (char16_t unit : item.Units)
      for (uint8_t b : {uint8_t(upcase_[unit] & 0xFF), uint8_t(upcase_[unit] >> 8)})
        hash = uint16_t(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + b);
    WriteLe16(stream + 4, hash);
    // The valid length equals the full length at offset 24, so no part of the file counts as
    // unwritten.
    WriteLe64(stream + 8, item.Size);
    WriteLe32(stream + 20, item.Clusters.empty() ? 0 : item.Clusters[0]);
    WriteLe64(stream + 24, item.Size);
    for (size_t k = 0; k < names; ++k) {
      uint8_t* name = set + 64 + k * 32;
      name[0] = 0xC1;
      for (size_t u = 0; u < 15 && k * 15 + u < item.Units.size(); ++u)
        WriteLe16(name + 2 + u * 2, item.Units[k * 15 + u]);
    }
    // Summed last, once the whole set is filled in, and without bytes 2 and 3, where the sum
    // itself is stored.
    uint16_t sum = 0;
    for (size_t i = 0; i < (2 + names) * 32; ++i)
      if (i != 2 && i != 3) sum = uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
    WriteLe16(set + 2, sum);
    at += (2 + names) * 32;
  }
  return bytes;
}

// Needs a finished Build, and draws the volume serial number from the same generator. On success
// it adds one summary to the result and one entry for each item but the root.
bool Builder::Write(int fd, uint64_t at, ImageResult& result, std::string& error) {
  const uint64_t clusterBytes = g_.ClusterBytes();
  // Repeats after a short or interrupted write; offsets are relative to the volume, and the
  // volume's start is added here.
  auto put = [&](uint64_t offset, const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
      const ssize_t n = pwrite(fd, p, length, off_t(at + offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n, offset += uint64_t(n), length -= size_t(n);
    }
    return true;
  };
  // Cluster 2 is the first in the heap: with the heap at sector 160 and 8 sectors per cluster,
  // cluster 5 lies at sector 184, byte 94208.
  auto clusterAt = [&](uint32_t c) { return (g_.HeapOffset + uint64_t(c - 2) * g_.SectorsPerCluster) * kSector; };
  // Pads the last cluster with zeros, so nothing is read beyond the given bytes.
  auto putClusters = [&](const std::vector<uint32_t>& clusters, const std::vector<uint8_t>& bytes) {
    for (size_t k = 0; k < clusters.size(); ++k) {
      std::vector<uint8_t> piece(clusterBytes, 0);
      if (k * clusterBytes < bytes.size())
        std::memcpy(piece.data(), bytes.data() + k * clusterBytes,
                    std::min<size_t>(clusterBytes, bytes.size() - k * clusterBytes));
      if (!put(clusterAt(clusters[k]), piece.data(), piece.size())) return false;
    }
    return true;
  };
  // Boot region, twice.
  std::vector<uint8_t> region(12 * kSector, 0);
  uint8_t* boot = region.data();
  boot[0] = 0xEB, boot[1] = 0x76, boot[2] = 0x90;
  std::memcpy(boot + 3, "EXFAT   ", 8);
  WriteLe64(boot + 64, at / kSector);
  WriteLe64(boot + 72, g_.Sectors);
  WriteLe32(boot + 80, uint32_t(g_.FatOffset));
  WriteLe32(boot + 84, uint32_t(g_.FatLength));
  WriteLe32(boot + 88, uint32_t(g_.HeapOffset));
  WriteLe32(boot + 92, g_.Clusters);
  WriteLe32(boot + 96, items_[0].Clusters[0]);
  WriteLe32(boot + 100, uint32_t(random_.Next()));
  WriteLe16(boot + 104, 0x0100);
  boot[108] = 9;
  // The field holds a power of two: 8 sectors per cluster are stored as 3.
  uint32_t shift = 0;
  while ((1u << shift) < g_.SectorsPerCluster) ++shift;
  boot[109] = uint8_t(shift);
  boot[110] = 1;
  boot[111] = 0x80;
  uint64_t used = 0;
  for (uint32_t c = 2; c < g_.Clusters + 2; ++c) used += used_[c];
  boot[112] = uint8_t(used * 100 / g_.Clusters);
  // The boot sector and the eight extended boot sectors after it each end in the signature.
  for (int s = 0; s < 9; ++s) region[s * kSector + 510] = 0x55, region[s * kSector + 511] = 0xAA;
  // Computed after the other fields are set. Bytes 106 and 107, the volume flags, and 112, the
  // percentage in use, are left out because they may change while the volume is in use.
  const uint32_t checksum = Rotate32(region.data(), 11 * kSector, 0, 106, 107, 112);
  // The twelfth sector repeats the checksum through its whole length.
  for (uint32_t i = 0; i < kSector; i += 4) WriteLe32(&region[11 * kSector + i], checksum);
  if (!put(0, region.data(), region.size()) || !put(12 * kSector, region.data(), region.size())) {
    error = std::string("cannot write the image: ") + strerror(errno);
    return false;
  }
  // FAT: chains for the bitmap, the up-case table, the root and every chained item.
  std::vector<uint8_t> fat(size_t(g_.FatLength) * kSector, 0);
  WriteLe32(&fat[0], 0xFFFFFFF8u);
  WriteLe32(&fat[4], kEnd);
  // Links each cluster to the next and ends the chain: clusters 5, 6 and 9 put 6 in entry 5, 9 in
  // entry 6 and the end mark in entry 9.
  auto chain = [&](const std::vector<uint32_t>& clusters) {
    for (size_t k = 0; k < clusters.size(); ++k)
      WriteLe32(&fat[size_t(clusters[k]) * 4], k + 1 < clusters.size() ? clusters[k + 1] : kEnd);
  };
  // The directory entries of the bitmap and the table have no contiguous flag, so they get chains
  // although their clusters are in a row.
  chain(bitmapClusters_);
  chain(upcaseClusters_);
  for (const Item& item : items_)
    if (item.Chained) chain(item.Clusters);
  // Bit 0 stands for cluster 2, so cluster 11 is bit 1 of byte 1.
  std::vector<uint8_t> bitmap((g_.Clusters + 7) / 8, 0);
  for (uint32_t c = 2; c < g_.Clusters + 2; ++c)
    if (used_[c]) bitmap[(c - 2) / 8] |= uint8_t(1u << ((c - 2) % 8));
  bool ok = put(g_.FatOffset * kSector, fat.data(), fat.size()) && putClusters(bitmapClusters_, bitmap) &&
            putClusters(upcaseClusters_, upcaseBytes_);
  VolumeSummary summary;
  summary.OffsetBytes = at;
  summary.TotalSectors = g_.Sectors;
  summary.SectorsPerCluster = g_.SectorsPerCluster;
  summary.Clusters = g_.Clusters;
  summary.UsedClusters = uint32_t(used);
  summary.FreeClusters = g_.Clusters - uint32_t(used);
  // A gap is counted at its first free cluster, the one at the heap's start or after a used one.
  for (uint32_t c = 2; c < g_.Clusters + 2; ++c)
    if (!used_[c] && (c == 2 || used_[c - 1])) ++summary.FreeGaps;
  std::vector<uint8_t> buffer;
  for (size_t i = 0; ok && i < items_.size(); ++i) {
    Item& item = items_[i];
    if (item.Directory) {
      ok = putClusters(item.Clusters, DirectoryBytes(int(i)));
    }
    // The root is written like other folders but has no manifest entry.
    if (i == 0) continue;
    ManifestEntry entry;
    entry.IsDirectory = item.Directory;
    entry.Partition = partition_;
    entry.Size = item.Directory ? 0 : item.Size;
    entry.FirstCluster = item.Clusters.empty() ? 0 : item.Clusters[0];
    // Counts the places where a run begins: clusters 5, 6 and 9 make two fragments.
    for (size_t k = 0; k < item.Clusters.size(); ++k)
      entry.Fragments += k == 0 || item.Clusters[k] != item.Clusters[k - 1] + 1;
    std::string path = item.Name;
    // Climbs to the root, whose index 0 ends the loop, putting each folder's name in front.
    for (int p = item.Parent; p > 0; p = items_[p].Parent) path = items_[p].Name + "/" + path;
    entry.Path = entry.ShortPath = path;
    // Hashing no bytes returns the starting value, which is what an empty file keeps.
    entry.Hash = Fnv1a64(nullptr, 0);
    if (!item.Directory) {
      // File contents, one cluster at a time, hashed as written.
      for (size_t k = 0; ok && k < item.Clusters.size(); ++k) {
        const uint64_t offset = k * clusterBytes;
        // The last cluster is written only up to the file's end: 5000 bytes at 4096 per cluster
        // are 4096 and then 904.
        const size_t length = size_t(std::min<uint64_t>(clusterBytes, item.Size - offset));
        buffer.assign(length, 0);
        // Without content the zeros are still hashed but not written; the enlarged file reads as
        // zeros there, so the hash holds.
        if (!o_.NoContent) FillContent(item.Key, offset, buffer.data(), length);
        entry.Hash = Fnv1a64(buffer.data(), length, entry.Hash);
        if (!o_.NoContent) ok = put(clusterAt(item.Clusters[k]), buffer.data(), length);
      }
      ++summary.FileCount;
      summary.EmptyFiles += item.Size == 0;
      summary.FragmentedFiles += entry.Fragments > 1;
    } else {
      ++summary.DirCount;
      summary.FragmentedDirs += entry.Fragments > 1;
    }
    uint32_t depth = 0;
    for (int p = item.Parent; p > 0; p = items_[p].Parent) ++depth;
    summary.MaxDepth = std::max(summary.MaxDepth, depth + 1);
    result.Entries.push_back(entry);
  }
  if (!ok) {
    error = std::string("cannot write the image: ") + strerror(errno);
    return false;
  }
  result.Volumes.push_back(summary);
  return true;
}

}  // namespace

// Writes a bare volume when no partitions are asked for, otherwise an MBR and one volume in each
// partition. It stops at the first failure and leaves the reason in error.
bool MakeExfatImage(const ImageOptions& options, const std::string& path, ImageResult& result, std::string& error) {
  if (options.SizeBytes % kSector != 0 || options.Partitions > 4) {
    error = "the size must be a multiple of 512 bytes, with at most 4 partitions";
    return false;
  }
  const uint64_t sectors = options.SizeBytes / kSector;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // start, length in sectors
  if (options.Partitions == 0) {
    parts.push_back({0, sectors});
  } else {
    if (sectors <= 4096) {
      error = "the disk is too small for a partition table";
      return false;
    }
    // Partitions start and end on multiples of 2048 sectors. A disk of 204800 sectors in 4 gives
    // 49152 sectors each, starting at 2048, 51200, 100352 and 149504; the rest stays unused.
    const uint64_t each = (sectors - 2048) / options.Partitions / 2048 * 2048;
    for (uint32_t p = 0; p < options.Partitions; ++p) parts.push_back({2048 + p * each, each});
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  // Gives the file its full size at once; ranges that are not written later read as zeros.
  bool ok = ftruncate(fd, off_t(options.SizeBytes)) == 0;
  if (!ok) error = std::string("cannot size the image: ") + strerror(errno);
  if (ok && options.Partitions > 0) {
    uint8_t mbr[kSector] = {};
    for (size_t p = 0; p < parts.size(); ++p) {
      uint8_t* e = mbr + 446 + 16 * p;
      e[4] = 0x07;  // exFAT and NTFS share the type
      WriteLe32(e + 8, uint32_t(parts[p].first));
      WriteLe32(e + 12, uint32_t(parts[p].second));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ok = pwrite(fd, mbr, kSector, 0) == kSector;
  }
  for (size_t p = 0; ok && p < parts.size(); ++p) {
    // Each partition gets its own seed, so their trees differ. Partitions are numbered from 1, and
    // 0 means a bare volume.
    Builder builder(options, parts[p].second, options.Partitions == 0 ? options.Seed : options.Seed * 31 + p,
                    options.Partitions == 0 ? 0 : uint32_t(p + 1));
    ok = builder.Build(error) && builder.Write(fd, parts[p].first * kSector, result, error);
  }
  // Close can report a late write error, but it must not replace the message of an earlier
  // failure.
  if (close(fd) != 0 && ok) {
    error = std::string("cannot write the image: ") + strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace make_image
