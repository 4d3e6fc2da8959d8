// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/make_image/fat_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "platform/posix/little_endian.h"

namespace make_image {
namespace {

// Builds FAT12, FAT16 and FAT32 volumes in memory from a seed and writes them to an image file,
// along with a manifest of what a reader should find. MakeImage checks the options, lays out and
// builds the volumes, and opens the file only once they have all succeeded. In each VolumeBuilder,
// Build makes the tree, sizes the files and assigns the clusters, in that order, and Write then
// encodes the result. These steps share the node list, with the root at index 0, and the cluster
// map. They also draw from one generator, so moving a draw changes the rest of the image. The hash
// and content functions at the end are used by the exFAT writer too.
constexpr uint32_t kSector = 512;

// A splitmix64 generator: equal seeds give equal sequences on each platform.
struct Rng {
  uint64_t State;
  explicit Rng(uint64_t Seed) : State(Seed) {}
  uint64_t Next() {
    uint64_t Z = (State += 0x9e3779b97f4a7c15ull);
    Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9ull;
    Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebull;
    return Z ^ (Z >> 31);
  }
  uint64_t Below(uint64_t Bound) { return Bound == 0 ? 0 : Next() % Bound; }
  // Both ends are included; Lo must not be above Hi, or the difference wraps.
  uint64_t Between(uint64_t Lo, uint64_t Hi) { return Lo + Below(Hi - Lo + 1); }
  double Unit() { return (Next() >> 11) * (1.0 / 9007199254740992.0); }
};

// Derives a separate seed from a seed and a salt. It uses a generator of its own, so a value made
// this way does not depend on how many draws came before and does not disturb them.
uint64_t Mix(uint64_t Seed, uint64_t Salt) {
  Rng Random(Seed ^ (Salt * 0x2545f4914f6cdd1dull));
  Random.Next();
  return Random.Next();
}

using posix::WriteLe16;
using posix::WriteLe32;

// Counts and positions are in sectors relative to the volume's start. Hidden is the exception: it
// is the volume's place on the disk, and MakeImage sets it after the layout is chosen.
struct Geometry {
  int FatBits = 0;
  uint32_t SectorsPerCluster = 0;
  uint32_t Reserved = 0;
  uint32_t NumFats = 0;
  uint32_t RootEntries = 0;
  uint32_t RootSectors = 0;
  uint64_t TotalSectors = 0;
  uint32_t FatSectors = 0;
  uint64_t DataStart = 0;  // sector
  uint32_t Clusters = 0;
  uint64_t Hidden = 0;
  uint32_t ClusterBytes() const { return SectorsPerCluster * kSector; }
};

// Readers tell the FAT type from the cluster count alone, so a volume outside its range would be
// read as another type: 4084 clusters are FAT12, 4085 are FAT16 and 65525 are FAT32.
bool ClusterCountFits(int Bits, uint64_t Clusters) {
  if (Bits == 12) return Clusters >= 1 && Clusters <= 4084;
  if (Bits == 16) return Clusters >= 4085 && Clusters <= 65524;
  return Clusters >= 65525 && Clusters <= 0x0FFFFFF5u - 2;
}

// Finds the smallest FAT, growing from one sector, that covers the clusters left beside it. It
// returns false when the metadata fills the volume or the count does not suit the type, and Layout
// is then only partly filled in.
bool LayOut(const ImageOptions& Options, uint64_t TotalSectors, uint32_t Spc, Geometry& Layout) {
  Layout.FatBits = Options.FatBits;
  Layout.SectorsPerCluster = Spc;
  Layout.Reserved = Options.FatBits == 32 ? 32 : 1;
  Layout.NumFats = Options.NumFats;
  Layout.RootEntries = Options.FatBits == 32 ? 0 : Options.RootEntries;
  Layout.RootSectors = (Layout.RootEntries * 32 + kSector - 1) / kSector;
  Layout.TotalSectors = TotalSectors;
  uint64_t FatSectors = 1;
  uint64_t Clusters = 0;
  // A longer FAT leaves fewer clusters, so the loop settles. FAT16 with 65536 sectors, 4 per
  // cluster, two FATs and 512 root entries starts with 16375 clusters that need 64 sectors; with
  // those set aside, 16343 clusters remain and 64 is still enough.
  for (;;) {
    uint64_t Meta = Layout.Reserved + uint64_t(Layout.NumFats) * FatSectors + Layout.RootSectors;
    if (Meta >= TotalSectors) return false;
    Clusters = (TotalSectors - Meta) / Spc;
    // Adding a whole sector before dividing rounds up, including the half byte that FAT12 entries
    // can leave.
    uint64_t Need = ((Clusters + 2) * uint64_t(Options.FatBits) / 8 + kSector) / kSector;
    if (Need <= FatSectors) break;
    FatSectors = Need;
  }
  if (!ClusterCountFits(Options.FatBits, Clusters)) return false;
  Layout.FatSectors = uint32_t(FatSectors);
  Layout.DataStart = Layout.Reserved + uint64_t(Layout.NumFats) * FatSectors + Layout.RootSectors;
  Layout.Clusters = uint32_t(Clusters);
  return true;
}

bool ChooseGeometry(const ImageOptions& Options, uint64_t TotalSectors, Geometry& Layout, std::string& Error) {
  if (Options.ClusterBytes != 0) {
    uint32_t Spc = Options.ClusterBytes / kSector;
    // Clearing the lowest set bit leaves 0 just for a power of two; the last test refuses sizes
    // that are not whole sectors.
    if (Spc == 0 || Spc > 128 || (Spc & (Spc - 1)) != 0 || Spc * kSector != Options.ClusterBytes) {
      Error = "cluster size must be 512 bytes times a power of two up to 64 KiB";
      return false;
    }
    if (!LayOut(Options, TotalSectors, Spc, Layout)) {
      Error = "this size and cluster size give a cluster count outside the FAT" + std::to_string(Options.FatBits) +
              " range";
      return false;
    }
    return true;
  }
  // Smallest cluster that fits; FAT32 keeps its FAT under about 4 Mi entries.
  for (uint32_t Spc = 1; Spc <= 128; Spc *= 2) {
    Geometry T;
    if (!LayOut(Options, TotalSectors, Spc, T)) continue;
    // Passes over a size with too many clusters when the doubled one also suits FAT32. For 8 GiB,
    // clusters of 1 and 2 sectors are passed over and 4 is taken, with just under 4194304
    // clusters.
    if (Options.FatBits == 32 && T.Clusters > (4u << 20) && Spc < 128) {
      Geometry Bigger;
      if (LayOut(Options, TotalSectors, Spc * 2, Bigger)) continue;
    }
    Layout = T;
    return true;
  }
  Error = "no cluster size gives a FAT" + std::to_string(Options.FatBits) + " cluster count for this size";
  return false;
}

// ---- names ----

void AppendUtf16(std::u16string& Out, const std::string& Utf8) {
  // The lead byte gives the length, and each further byte adds six bits: E6 97 A5 becomes 0x65E5.
  // Input is not validated, but a sequence cut short stops at the end of the string.
  for (size_t I = 0; I < Utf8.size();) {
    uint8_t C = uint8_t(Utf8[I]);
    uint32_t Cp = 0;
    int N = 0;
    if (C < 0x80) {
      Cp = C;
      N = 1;
    } else if ((C & 0xe0) == 0xc0) {
      Cp = C & 0x1f;
      N = 2;
    } else if ((C & 0xf0) == 0xe0) {
      Cp = C & 0x0f;
      N = 3;
    } else {
      Cp = C & 0x07;
      N = 4;
    }
    for (int K = 1; K < N && I + K < Utf8.size(); ++K) Cp = (Cp << 6) | (uint8_t(Utf8[I + K]) & 0x3f);
    I += N;
    if (Cp >= 0x10000) {
      Cp -= 0x10000;
      Out.push_back(char16_t(0xd800 + (Cp >> 10)));
      Out.push_back(char16_t(0xdc00 + (Cp & 0x3ff)));
    } else {
      Out.push_back(char16_t(Cp));
    }
  }
}

// Lower case is left out on purpose: a name that has it needs long entries to keep its case.
bool ShortChar(char Letter) {
  return (Letter >= 'A' && Letter <= 'Z') || (Letter >= '0' && Letter <= '9') || strchr("!#$%&'()-@^_`{}~", Letter);
}

// An 8.3 name that needs no long entries: upper case, valid characters, one dot at most.
bool IsPlainShortName(const std::string& Name, uint8_t Out[11]) {
  // Splits at the first dot, so a second one ends up in the extension and is refused. Out is
  // written just on success: DATA0007.BIN becomes DATA0007BIN, and shorter parts are padded with
  // spaces.
  size_t Dot = Name.find('.');
  std::string Base = Name.substr(0, Dot);
  std::string Ext = Dot == std::string::npos ? "" : Name.substr(Dot + 1);
  if (Base.empty() || Base.size() > 8 || Ext.size() > 3 || Ext.find('.') != std::string::npos) return false;
  for (char C : Base + Ext)
    if (!ShortChar(C)) return false;
  memset(Out, ' ', 11);
  memcpy(Out, Base.data(), Base.size());
  memcpy(Out + 8, Ext.data(), Ext.size());
  return true;
}

// Makes up to Max characters for an alias: spaces and dots are dropped, letters raised to upper
// case, and anything else not allowed becomes an underscore. A multi-byte character counts as one,
// so "Café 12" gives CAF_12.
std::string ShortPart(const std::string& Text, size_t Max) {
  std::string Out;
  for (size_t I = 0; I < Text.size() && Out.size() < Max; ++I) {
    unsigned char C = Text[I];
    if (C == ' ' || C == '.') continue;
    if (C >= 0x80) {
      while (I + 1 < Text.size() && (uint8_t(Text[I + 1]) & 0xc0) == 0x80) ++I;
      Out.push_back('_');
      continue;
    }
    char U = (C >= 'a' && C <= 'z') ? char(C - 32) : char(C);
    Out.push_back(ShortChar(U) ? U : '_');
  }
  return Out;
}

// The "~N" alias of a long name, unique among the short names already in the folder.
void MakeAlias(const std::string& Name, std::set<std::string>& Taken, uint8_t Out[11]) {
  size_t Dot = Name.rfind('.');
  // A dot at the very start does not begin an extension; the whole name is then used for the base.
  std::string Base = ShortPart(Name.substr(0, Dot == 0 ? std::string::npos : Dot), 8);
  std::string Ext = (Dot == std::string::npos || Dot == 0) ? "" : ShortPart(Name.substr(Dot + 1), 3);
  if (Base.empty()) Base = "_";
  for (uint32_t N = 1;; ++N) {
    std::string Tail = "~" + std::to_string(N);
    // The base gives way to the tail so that both fit in eight characters: "Quarterly report
    // 7.txt" becomes QUARTE~1 with TXT, and from ~10 on five characters of the base are left.
    std::string B = Base.substr(0, 8 - Tail.size()) + Tail;
    char Key[12];
    memset(Key, ' ', 11);
    Key[11] = 0;
    memcpy(Key, B.data(), B.size());
    memcpy(Key + 8, Ext.data(), Ext.size());
    // The insertion succeeds just for a name not yet taken, so the first free number wins.
    if (Taken.insert(Key).second) {
      memcpy(Out, Key, 11);
      return;
    }
  }
}

// Each long entry carries this sum of the padded short name, which lets a reader see that the two
// belong together. The rotation to the right is within eight bits.
uint8_t LfnChecksum(const uint8_t Short[11]) {
  uint8_t Sum = 0;
  for (int I = 0; I < 11; ++I) Sum = uint8_t(((Sum & 1) << 7) + (Sum >> 1) + Short[I]);
  return Sum;
}

const char* const kLongFiles[] = {
    "Quarterly report %u.txt", "photo_%04u.jpeg",   "notes.%u.log",
    "archive %u.tar.gz",       "Mixed Case %u.Log", "lowercase%u.jpg",
    "holiday %u.JPG",          "no extension %u",   "a rather long file name that needs several entries %u.html"};
const char* const kForeignFiles[] = {"Café %u.txt",   "Übersicht %u.log", "日本語 %u.txt",      "Ελληνικά %u.dat",
                                     "Привет %u.JPG", "emoji 😀 %u.txt",   "naïve résumé %u.doc"};
// Drawn with the literal bounds 5 and 6 in FileName, so these two lists and the bounds must change
// together; the other lists are measured with sizeof.
const char* const kShortPrefix[] = {"DATA", "LOG", "IMG", "DOC", "REC"};
const char* const kShortExt[] = {"BIN", "LOG", "JPG", "TXT", "DAT", ""};
const char* const kDirNames[] = {"Folder %u", "Données %u", "深い %u", "projects.%u", "Photos %u"};

std::string Printf(const char* Format, uint32_t Number) {
  char Buffer[256];
  snprintf(Buffer, sizeof Buffer, Format, Number);
  return Buffer;
}

// Gives about 35% plain 8.3 names, 45% long ones and 20% with characters outside ASCII. The number
// is part of the name, which keeps names apart within a folder.
std::string FileName(Rng& Random, uint32_t Number) {
  double K = Random.Unit();
  if (K < 0.35 && Number < 10000) {
    const char* P = kShortPrefix[Random.Below(5)];
    char Buffer[16];
    // Pads the number so that prefix and digits make eight characters: LOG and 7 give LOG00007.
    // The longest prefix leaves four digits, hence the limit of 10000 above.
    snprintf(Buffer, sizeof Buffer, "%s%0*u", P, int(8 - strlen(P)), Number);
    std::string Name = Buffer;
    const char* E = kShortExt[Random.Below(6)];
    if (*E) Name = Name + "." + E;
    return Name;
  }
  if (K < 0.8) return Printf(kLongFiles[Random.Below(sizeof kLongFiles / sizeof *kLongFiles)], Number);
  return Printf(kForeignFiles[Random.Below(sizeof kForeignFiles / sizeof *kForeignFiles)], Number);
}

std::string DirName(Rng& Random, uint32_t Number) {
  // Five digits after DIR make eight characters; larger numbers take a long name instead.
  if (Random.Unit() < 0.4 && Number < 100000) {
    char Buffer[16];
    snprintf(Buffer, sizeof Buffer, "DIR%05u", Number);
    return Buffer;
  }
  return Printf(kDirNames[Random.Below(sizeof kDirNames / sizeof *kDirNames)], Number);
}

// ---- the tree ----

struct Node {
  bool IsDir = false;
  // An index into the node list, as are the children, since the list moves as it grows.
  int Parent = -1;
  std::string Name;  // UTF-8
  // The 8.3 name as stored in an entry: eleven characters padded with spaces, without the dot.
  uint8_t Short[11] = {};
  bool NeedsLfn = false;
  uint8_t Attr = 0;
  uint64_t Size = 0;
  uint64_t Key = 0;
  uint16_t Date = 0, Time = 0;
  uint32_t Depth = 0;
  // Asks for a deleted entry just before this item's own entries in its folder.
  bool DeletedBefore = false;
  std::vector<int> Children;
  // Set by Size; Allocate then fills the chain with this many clusters, in the order of the data.
  uint32_t ClusterCount = 0;
  std::vector<uint32_t> Chain;
};

// Must agree with what DirBytes writes, since folder sizes and the root's limit come from here.
// "Quarterly report 7.txt" has 22 units, so two long entries and the short one make 3.
uint32_t EntriesOf(const Node& Item) {
  uint32_t E = 1 + (Item.DeletedBefore ? 1 : 0);
  if (Item.NeedsLfn) {
    std::u16string U;
    AppendUtf16(U, Item.Name);
    E += uint32_t((U.size() + 12) / 13);
  }
  return E;
}

uint32_t DirEntries(const std::vector<Node>& Nodes, int Index, bool IsRoot) {
  uint32_t E = IsRoot ? 1 : 2;  // the label, or "." and ".."
  for (int C : Nodes[Index].Children) E += EntriesOf(Nodes[C]);
  return E;
}

// When a part is all spaces the search returns npos, and adding 1 wraps to 0, so the whole part is
// erased.
std::string ShortText(const uint8_t Short[11]) {
  std::string Base(reinterpret_cast<const char*>(Short), 8), Ext(reinterpret_cast<const char*>(Short) + 8, 3);
  Base.erase(Base.find_last_not_of(' ') + 1);
  Ext.erase(Ext.find_last_not_of(' ') + 1);
  return Ext.empty() ? Base : Base + "." + Ext;
}

// Walks up to the root, index 0, which adds nothing to the path. Short selects the 8.3 form for
// each component.
std::string PathOf(const std::vector<Node>& Nodes, int Index, bool Short) {
  std::string P;
  for (int I = Index; I > 0; I = Nodes[I].Parent)
    P = (Short ? ShortText(Nodes[I].Short) : Nodes[I].Name) + (P.empty() ? "" : "/") + P;
  return P;
}

// A FAT held in memory in its on-disk form, so that the same bytes can be written for each copy.
class FatTable {
 public:
  FatTable(int Bits, uint32_t Entries) : Bits_(Bits), Bytes_((uint64_t(Entries) * Bits + 7) / 8, 0) {}
  void Set(uint32_t Cluster, uint32_t Value) {
    if (Bits_ == 32) {
      // A FAT32 entry has 28 bits; the upper four are reserved and stay zero.
      WriteLe32(&Bytes_[Cluster * 4], Value & 0x0FFFFFFF);
    } else if (Bits_ == 16) {
      WriteLe16(&Bytes_[Cluster * 2], Value);
    } else {
      // FAT12 entries take a byte and a half, so neighbours share a byte and the other half must
      // be kept. Cluster 2 uses the low 12 bits of the pair at byte 3; cluster 3 uses the high 12
      // bits of the pair at byte 4.
      uint32_t Off = Cluster + Cluster / 2;
      uint32_t Pair = Bytes_[Off] | (uint32_t(Bytes_[Off + 1]) << 8);
      Pair = (Cluster & 1) ? ((Pair & 0x000F) | ((Value & 0xFFF) << 4)) : ((Pair & 0xF000) | (Value & 0xFFF));
      WriteLe16(&Bytes_[Off], Pair);
    }
  }
  uint32_t Eoc() const { return Bits_ == 32 ? 0x0FFFFFFF : Bits_ == 16 ? 0xFFFF : 0xFFF; }
  uint32_t Bad() const { return Bits_ == 32 ? 0x0FFFFFF7 : Bits_ == 16 ? 0xFFF7 : 0xFF7; }
  const std::vector<uint8_t>& Bytes() const { return Bytes_; }

 private:
  int Bits_;
  std::vector<uint8_t> Bytes_;
};

// Writes whole ranges, going on after short and interrupted writes. It does not own the
// descriptor, which MakeImage closes, and errno still holds the reason after a failed pwrite.
class Writer {
 public:
  explicit Writer(int Fd) : Fd_(Fd) {}
  bool Write(uint64_t Offset, const void* Data, size_t Length) {
    const uint8_t* P = static_cast<const uint8_t*>(Data);
    while (Length > 0) {
      ssize_t N = pwrite(Fd_, P, Length, off_t(Offset));
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) return false;
      P += N;
      Offset += uint64_t(N);
      Length -= size_t(N);
    }
    return true;
  }

 private:
  int Fd_;
};

struct Piece {
  int Item;
  uint32_t Length;
};

// Plans and writes one volume. Build must succeed before Write, and each is meant to run once,
// because both add to Summary. The options are held by reference and must outlive the builder.
class VolumeBuilder {
 public:
  VolumeBuilder(const ImageOptions& Options, const Geometry& Layout, uint64_t Seed, uint32_t Partition)
      : O_(Options), G_(Layout), R_(Seed), Seed_(Seed), Partition_(Partition) {}

  bool Build(std::string& Error);
  bool Write(Writer& Out, uint64_t Offset, ImageResult& Result, std::string& Error);
  VolumeSummary Summary;

 private:
  void MakeTree();
  bool Size(std::string& Error);
  bool Allocate(std::string& Error);
  void Stamp(Node& Item);
  std::vector<uint8_t> DirBytes(int Index);
  // Returns 0 for an item without clusters, such as an empty file or the fixed root of FAT12 and
  // FAT16; that is also the value their entries need.
  uint32_t ClusterOf(int Index) const { return Nodes_[Index].Chain.empty() ? 0 : Nodes_[Index].Chain[0]; }

  const ImageOptions& O_;
  Geometry G_;
  Rng R_;
  // Kept besides the generator so that Mix can derive keys from it however far the generator has
  // moved on.
  uint64_t Seed_;
  uint32_t Partition_;
  std::vector<Node> Nodes_;
  std::vector<uint8_t> Used_;  // 0 free, 1 used, 2 bad; index = cluster number
};

void VolumeBuilder::Stamp(Node& Item) {
  // DOS dates count years from 1980, and times count seconds in twos. Days end at 28 so that the
  // date exists in any month.
  uint32_t Year = uint32_t(R_.Between(2000, 2025));
  Item.Date = uint16_t(((Year - 1980) << 9) | (R_.Between(1, 12) << 5) | R_.Between(1, 28));
  Item.Time = uint16_t((R_.Between(0, 23) << 11) | (R_.Between(0, 59) << 5) | R_.Between(0, 29));
}

void VolumeBuilder::MakeTree() {
  Nodes_.push_back(Node());
  Nodes_[0].IsDir = true;
  Nodes_[0].Attr = 0x10;
  uint32_t Dirs = O_.Dirs >= 0 ? uint32_t(O_.Dirs) : std::max<uint32_t>(1, O_.Files / 12);
  uint32_t Serial = 1;
  // The root of FAT12 and FAT16 has a fixed number of entries, while the FAT32 root grows like
  // another folder.
  uint32_t RootRoom = G_.FatBits == 32 ? UINT32_MAX : G_.RootEntries;
  auto RootUse = [&] { return DirEntries(Nodes_, 0, true); };

  std::vector<int> DirIndex = {0};
  auto Add = [&](Node Item, int Parent) {
    // An alias needs to be unique within its folder only, so the names are collected from the
    // parent's children.
    std::set<std::string> Taken;
    for (int C : Nodes_[Parent].Children) Taken.insert(std::string(reinterpret_cast<char*>(Nodes_[C].Short), 11));
    Item.Parent = Parent;
    Item.Depth = Nodes_[Parent].Depth + 1;
    // On success the call has already filled in the short name; otherwise MakeAlias has to.
    Item.NeedsLfn = !IsPlainShortName(Item.Name, Item.Short);
    if (Item.NeedsLfn) MakeAlias(Item.Name, Taken, Item.Short);
    Item.DeletedBefore = R_.Unit() < 0.04;
    Stamp(Item);
    Nodes_.push_back(Item);
    int Index = int(Nodes_.size() - 1);
    Nodes_[Parent].Children.push_back(Index);
    // Tested after the item is in place, so that its long and deleted entries are counted. The
    // item is the last in both lists, which is why popping them undoes it; the draws made for it
    // are not taken back.
    if (Parent == 0 && RootUse() > RootRoom) {  // the fixed root is full: undo
      Nodes_[0].Children.pop_back();
      Nodes_.pop_back();
      return -1;
    }
    return Index;
  };

  for (uint32_t I = 0; I < Dirs; ++I) {
    Node D;
    D.IsDir = true;
    D.Attr = 0x10;
    D.Name = DirName(R_, Serial++);
    // The first few nest in a line so every image has some depth; later ones pick any parent.
    int Parent = I < 5 ? DirIndex.back() : DirIndex[R_.Below(DirIndex.size())];
    // Keeps the tree at most 13 levels deep by sending the folder to the root instead.
    if (Nodes_[Parent].Depth >= 12) Parent = 0;
    int Index = Add(D, Parent);
    // Failure means the root is full, so the newest folder is tried. If there is no folder yet,
    // that is the root again, and the item is dropped.
    if (Index < 0) Index = Add(D, DirIndex.back());
    if (Index >= 0) DirIndex.push_back(Index);
  }

  auto AddFile = [&](Node File) {
    // A quarter go to one crowded folder so that at least one directory spans several clusters.
    int Parent = (DirIndex.size() > 1 && R_.Unit() < 0.25) ? DirIndex[1] : DirIndex[R_.Below(DirIndex.size())];
    // A file refused by the full root goes into the first folder; without folders it is left out.
    if (Add(File, Parent) < 0) Add(File, DirIndex.size() > 1 ? DirIndex[1] : 0);
  };

  for (uint32_t I = 0; I < O_.Files; ++I) {
    Node F;
    F.Attr = 0x20;
    double A = R_.Unit();
    if (A < 0.03)
      F.Attr |= 0x02;
    else if (A < 0.04)
      F.Attr |= 0x01;
    // The first file stays empty and prefers the root.
    if (I == 0) {
      F.Name = "Empty file.txt";
      F.Size = 0;
      int Index = Add(F, 0);
      if (Index < 0) Add(F, DirIndex.back());
      continue;
    }
    F.Name = FileName(R_, Serial++);
    // A mark for Size: nonzero means that a size is to be drawn, while 0 stays an empty file.
    F.Size = 1;  // sized later
    AddFile(F);
  }
  if (O_.BigFileBytes > 0) {
    Node F;
    F.Attr = 0x20;
    F.Name = "big.bin";
    F.Size = O_.BigFileBytes;
    if (Add(F, 0) < 0) Add(F, DirIndex.back());
  }
}

// Fixes sizes in clusters before anything is placed: folders first, then files scaled to the room.
// It returns false when even one cluster per file would not fit.
bool VolumeBuilder::Size(std::string& Error) {
  const uint64_t Cb = G_.ClusterBytes();
  // The minimum keeps the subtraction from wrapping when more bad clusters are asked for than
  // exist.
  uint64_t Usable = G_.Clusters - std::min<uint64_t>(G_.Clusters, O_.BadClusters);
  // Directories first: their size follows from their entries.
  uint64_t DirClusters = 0;
  for (size_t I = 0; I < Nodes_.size(); ++I) {
    Node& N = Nodes_[I];
    // The fixed root lies before the data area and takes no clusters.
    if (!N.IsDir || (I == 0 && G_.FatBits != 32)) continue;
    uint32_t Entries = DirEntries(Nodes_, int(I), I == 0);
    // Rounds up to whole clusters: 40 entries are 1280 bytes, or 3 clusters of 512.
    N.ClusterCount = uint32_t((Entries * 32 + Cb - 1) / Cb);
    if (R_.Unit() < 0.15) ++N.ClusterCount;  // room to grow, as a used folder has
    DirClusters += N.ClusterCount;
  }
  uint64_t Fixed = DirClusters;
  // Pointers into the node list, good as long as no node is added, and none is in this method.
  std::vector<Node*> Files;
  for (size_t I = 1; I < Nodes_.size(); ++I) {
    Node& N = Nodes_[I];
    if (N.IsDir) continue;
    // Comes from the volume's seed and the item's index, so contents do not depend on the draws
    // for sizes or layout.
    N.Key = Mix(Seed_, I);
    if (N.Name == "big.bin" && N.Parent == 0) {
      // The requested big file keeps its size and counts as fixed room, so scaling does not touch
      // it.
      Fixed += (N.Size + Cb - 1) / Cb;
      continue;
    }
    if (N.Size == 0) continue;
    // About 40% of files fit in one cluster, 40% take 2 to 8, 15% take 8 to 64 and the rest up to
    // 512.
    double K = R_.Unit();
    if (K < 0.4)
      N.Size = R_.Between(1, Cb);
    else if (K < 0.8)
      N.Size = R_.Between(Cb + 1, 8 * Cb);
    else if (K < 0.95)
      N.Size = R_.Between(8 * Cb, 64 * Cb);
    else
      N.Size = R_.Between(64 * Cb, 512 * Cb);
    Files.push_back(&N);
  }
  if (Fixed + Files.size() > Usable) {
    Error = "the files and folders do not fit: " + std::to_string(Fixed + Files.size()) + " clusters needed, " +
            std::to_string(Usable) + " available";
    return false;
  }
  auto ClustersOf = [&](uint64_t Bytes) { return (Bytes + Cb - 1) / Cb; };
  uint64_t Sum = 0;
  for (Node* F : Files) Sum += ClustersOf(F->Size);
  // Without --full use at most 60% of the room; with it leave about 1% free.
  uint64_t Free = std::max<uint64_t>(2, Usable / 100);
  // The clusters left for ordinary files. With 10000 usable and 500 fixed this is 5500, or 9400
  // when nearly full; the guards keep the subtraction from wrapping.
  uint64_t Target =
      O_.NearlyFull ? Usable - std::min(Usable, Fixed + Free) : (Usable * 6 / 10 > Fixed ? Usable * 6 / 10 - Fixed : 0);
  if (Sum > Target) {
    double Scale = double(Target) / double(Sum);
    Sum = 0;
    for (Node* F : Files) {
      // At least one byte remains, so scaling does not turn a file into an empty one.
      F->Size = std::max<uint64_t>(1, uint64_t(double(F->Size) * Scale));
      Sum += ClustersOf(F->Size);
    }
  }
  if (O_.NearlyFull && !Files.empty()) {
    while (Sum < Target) {
      Node* F = Files[R_.Below(Files.size())];
      uint64_t Add = std::min<uint64_t>(Target - Sum, 1 + R_.Below(std::max<uint64_t>(1, Target / Files.size())));
      uint64_t Before = ClustersOf(F->Size);
      // Grows the file by exactly Add clusters, with a random end in the last one. From 3
      // clusters, an Add of 2 gives four full clusters and part of a fifth. As Add is at least 1
      // and never above what is missing, the sum lands on the target.
      F->Size = Before * Cb + (Add - 1) * Cb + R_.Between(1, Cb);
      Sum += ClustersOf(F->Size) - Before;
    }
  }
  while (Sum + Fixed > Usable) {  // the scaling rounds up per file; trim the largest
    // The list cannot be empty here: without files the sum is 0, and the fixed part was already
    // checked against the room.
    Node* F =
        *std::max_element(Files.begin(), Files.end(), [](Node* Left, Node* Right) { return Left->Size < Right->Size; });
    // One cluster is the least a file can have, so once the largest is down to that nothing more
    // can be trimmed.
    if (F->Size <= Cb) break;
    uint64_t Before = ClustersOf(F->Size);
    F->Size -= Cb;
    Sum -= Before - ClustersOf(F->Size);
  }
  for (size_t I = 1; I < Nodes_.size(); ++I)
    if (!Nodes_[I].IsDir) Nodes_[I].ClusterCount = uint32_t(ClustersOf(Nodes_[I].Size));
  return true;
}

// Assigns clusters with a cursor that moves forward only, which keeps each chain in ascending
// order. It returns false when the items need more than the free clusters.
bool VolumeBuilder::Allocate(std::string& Error) {
  const uint32_t First = 2, End = G_.Clusters + 2;
  Used_.assign(End, 0);
  // Bad clusters are marked first so that allocation steps over them. The limit on tries ends the
  // loop when the draws keep hitting marked clusters.
  for (uint32_t I = 0, Tries = 0; I < O_.BadClusters && Tries < 100000; ++Tries) {
    uint32_t C = uint32_t(First + R_.Below(G_.Clusters));
    if (Used_[C] == 0) {
      Used_[C] = 2;
      ++I;
    }
  }
  uint64_t Need = 0;
  std::vector<int> Order;
  for (size_t I = 0; I < Nodes_.size(); ++I) {
    if (Nodes_[I].ClusterCount == 0) continue;
    Need += Nodes_[I].ClusterCount;
    if (I != 0) Order.push_back(int(I));
  }
  // Shuffles the order of placement so that it does not follow the tree. The root was left out
  // above and is put in front afterwards.
  for (size_t I = Order.size(); I > 1; --I) std::swap(Order[I - 1], Order[R_.Below(I)]);
  if (Nodes_[0].ClusterCount > 0) Order.insert(Order.begin(), 0);  // the FAT32 root first, as mkfs does

  uint64_t Avail = 0;
  for (uint32_t C = First; C < End; ++C) Avail += Used_[C] == 0;
  if (Need > Avail) {
    Error = "the files and folders do not fit";
    return false;
  }
  // Clusters that may stay empty. Each gap is charged to this, so enough remain for the items, and
  // Take relies on that when it does not test for the end.
  uint64_t Slack = Avail - Need;
  uint32_t Cursor = First;
  int LastItem = -1;
  auto Take = [&](int Item, uint32_t Length) {
    for (uint32_t K = 0; K < Length; ++K) {
      while (Cursor < End && Used_[Cursor] != 0) ++Cursor;
      Used_[Cursor] = 1;
      Nodes_[Item].Chain.push_back(Cursor++);
    }
    // Remembers whose cluster lies just before the cursor; a gap resets it to -1.
    LastItem = Item;
  };
  auto Gap = [&](uint32_t Length) {
    // A gap is made in full or not at all, and the caller learns which.
    if (Slack < Length) return false;
    for (uint32_t K = 0; K < Length; ++K) {
      while (Cursor < End && Used_[Cursor] != 0) ++Cursor;
      ++Cursor;
    }
    Slack -= Length;
    LastItem = -1;
    return true;
  };

  // Later pieces of split items wait a few items so that something lands between the pieces.
  struct Pending {
    int Item;
    std::deque<uint32_t> Pieces;
    // The number of further rounds before the next piece is due.
    int Wait;
  };
  std::deque<Pending> Waiting;
  // Runs from 5% without fragmentation to 35% with all of it.
  const double GapChance = 0.05 + O_.Fragment * 0.3;
  // Runs once after each item's first piece and places the waiting pieces that are due. With Flush
  // it ignores the waits, which empties the queue at the end.
  auto EmitDue = [&](bool Flush) {
    for (size_t I = 0; I < Waiting.size();) {
      Pending& P = Waiting[I];
      if (!Flush && --P.Wait > 0) {
        ++I;
        continue;
      }
      if (LastItem == P.Item && !Gap(1)) {
        // Nothing can separate the pieces: let them join.
      }
      Take(P.Item, P.Pieces.front());
      P.Pieces.pop_front();
      P.Wait = int(1 + R_.Below(3));
      if (P.Pieces.empty()) {
        // The next entry moves into this position, so the index stays; P is no longer valid after
        // this.
        Waiting.erase(Waiting.begin() + long(I));
      } else {
        ++I;
      }
    }
  };
  for (int Item : Order) {
    Node& N = Nodes_[Item];
    if (Item != 0 && R_.Unit() < GapChance) Gap(uint32_t(1 + R_.Below(3)));
    std::vector<uint32_t> Pieces = {N.ClusterCount};
    if (N.ClusterCount >= 2 && Item != 0 && R_.Unit() < O_.Fragment) {
      // Two to six pieces, but no more than there are clusters: a count of 2 gives 2.
      uint32_t K = uint32_t(2 + R_.Below(std::min<uint32_t>(N.ClusterCount, 6) - 1));
      std::vector<uint32_t> Cuts;
      std::set<uint32_t> Seen;
      while (Seen.size() < K - 1) Seen.insert(uint32_t(1 + R_.Below(N.ClusterCount - 1)));
      Pieces.clear();
      uint32_t Prev = 0;
      for (uint32_t C : Seen) {
        Pieces.push_back(C - Prev);
        Prev = C;
      }
      Pieces.push_back(N.ClusterCount - Prev);
    }
    // The first piece is placed at once; the others wait one to three rounds.
    Take(Item, Pieces[0]);
    if (Pieces.size() > 1)
      Waiting.push_back({Item, std::deque<uint32_t>(Pieces.begin() + 1, Pieces.end()), int(1 + R_.Below(3))});
    EmitDue(false);
  }
  while (!Waiting.empty()) EmitDue(true);
  // Needed by Write for the FAT32 information sector as well as for the summary; bad clusters are
  // not counted as free.
  for (uint32_t C = First; C < End; ++C) Summary.FreeClusters += Used_[C] == 0;
  return true;
}

bool VolumeBuilder::Build(std::string& Error) {
  MakeTree();
  // Size needs the finished tree for its folders, and Allocate needs the cluster counts that Size
  // sets.
  if (!Size(Error) || !Allocate(Error)) return false;
  return true;
}

// Returns a folder's contents padded with zeros to its full room. It can run once allocation is
// done, since the entries hold first clusters.
std::vector<uint8_t> VolumeBuilder::DirBytes(int Index) {
  const Node& D = Nodes_[Index];
  bool FixedRoot = Index == 0 && G_.FatBits != 32;
  size_t Bytes = FixedRoot ? size_t(G_.RootSectors) * kSector : size_t(D.ClusterCount) * G_.ClusterBytes();
  std::vector<uint8_t> Out(Bytes, 0);
  size_t At = 0;
  // Appends one 32-byte entry and moves the position on. The buffer is not checked, so the entry
  // counts made earlier have to match.
  auto Short = [&](const uint8_t Name[11], uint8_t Attr, uint32_t Cluster, uint32_t Size, const Node& Stamp) {
    uint8_t* E = &Out[At];
    memcpy(E, Name, 11);
    E[11] = Attr;
    E[13] = 0;
    WriteLe16(E + 14, Stamp.Time);
    WriteLe16(E + 16, Stamp.Date);
    WriteLe16(E + 18, Stamp.Date);
    // The upper half of the cluster number exists on FAT32 only; the other types write 0 here.
    WriteLe16(E + 20, G_.FatBits == 32 ? Cluster >> 16 : 0);
    WriteLe16(E + 22, Stamp.Time);
    WriteLe16(E + 24, Stamp.Date);
    WriteLe16(E + 26, Cluster & 0xFFFF);
    WriteLe32(E + 28, Size);
    At += 32;
  };
  if (Index == 0) {
    uint8_t Label[11];
    memset(Label, ' ', 11);
    memcpy(Label, O_.Label.data(), std::min<size_t>(11, O_.Label.size()));
    Short(Label, 0x08, 0, 0, D);
  } else {
    uint8_t Dot[11], DotDot[11];
    memset(Dot, ' ', 11);
    memset(DotDot, ' ', 11);
    Dot[0] = '.';
    DotDot[0] = DotDot[1] = '.';
    Short(Dot, 0x10, ClusterOf(Index), 0, D);
    // For a parent that is the root, the format wants 0, even on FAT32 where the root has a
    // cluster number.
    Short(DotDot, 0x10, D.Parent == 0 ? 0 : ClusterOf(D.Parent), 0, D);
  }
  for (int C : D.Children) {
    const Node& N = Nodes_[C];
    if (N.DeletedBefore) {
      uint8_t Gone[11];
      // The byte 0xE5 marks a deleted entry. The literal is split because the E that follows would
      // otherwise be read as part of the hexadecimal escape.
      memcpy(Gone,
             "\xE5"
             "ELETED TMP",
             11);
      Short(Gone, 0x20, 0, 0, N);
    }
    if (N.NeedsLfn) {
      std::u16string U;
      AppendUtf16(U, N.Name);
      uint32_t Count = uint32_t((U.size() + 12) / 13);
      uint8_t Sum = LfnChecksum(N.Short);
      // Long entries are stored last part first, right before the short entry, and the first one
      // written carries the 0x40 mark.
      for (uint32_t S = Count; S >= 1; --S) {
        uint8_t* E = &Out[At];
        E[0] = uint8_t(S | (S == Count ? 0x40 : 0));
        E[11] = 0x0F;
        E[12] = 0;
        E[13] = Sum;
        // The byte offsets of the 13 units, which lie in three groups around the fixed fields.
        static const int Slot[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int K = 0; K < 13; ++K) {
          size_t P = size_t(S - 1) * 13 + size_t(K);
          // One zero follows the name and 0xFFFF fills the rest, if there is room. A name of 14
          // units has one unit, a zero and eleven fillers in its second part; one of 13 fills its
          // entry and has no zero.
          uint16_t V = P < U.size() ? uint16_t(U[P]) : P == U.size() ? 0 : 0xFFFF;
          WriteLe16(E + Slot[K], V);
        }
        At += 32;
      }
    }
    // Folders are recorded with size 0; a reader finds their length from the chain.
    Short(N.Short, N.Attr, ClusterOf(C), N.IsDir ? 0 : uint32_t(N.Size), N);
  }
  return Out;
}

// Writes the boot sectors, the FAT copies, the folders and then the files, and completes Summary
// along the way. Entries are added to Result as they are made, so after a failure it may hold part
// of a volume.
bool VolumeBuilder::Write(Writer& Out, uint64_t Offset, ImageResult& Result, std::string& Error) {
  const uint64_t Cb = G_.ClusterBytes();
  auto ClusterOffset = [&](uint32_t Cluster) {
    return Offset + (G_.DataStart + uint64_t(Cluster - 2) * G_.SectorsPerCluster) * kSector;
  };
  auto Fail = [&] {
    Error = std::string("cannot write the image: ") + strerror(errno);
    return false;
  };

  FatTable Fat(G_.FatBits, G_.Clusters + 2);
  // Entry 0 repeats the media byte 0xF8 of the boot sector with the other bits set; FAT12, for
  // example, keeps 0xFF8.
  Fat.Set(0, 0x0FFFFF00u | 0xF8);
  Fat.Set(1, Fat.Eoc());
  for (uint32_t C = 2; C < G_.Clusters + 2; ++C)
    if (Used_[C] == 2) Fat.Set(C, Fat.Bad());
  for (Node& N : Nodes_) {
    for (size_t K = 0; K < N.Chain.size(); ++K)
      Fat.Set(N.Chain[K], K + 1 < N.Chain.size() ? N.Chain[K + 1] : Fat.Eoc());
  }

  // Boot sector (and the FAT32 backup, FSInfo and its backup).
  uint8_t Boot[kSector] = {};
  uint32_t VolumeId = uint32_t(Mix(Seed_, 0x1d));
  Boot[0] = 0xEB;
  // The jump counts from byte 2 and has to reach the code at Ext + 26: 2 + 0x3C is 62, or 36 + 26,
  // and on FAT32 2 + 0x58 is 90, or 64 + 26.
  Boot[1] = G_.FatBits == 32 ? 0x58 : 0x3C;
  Boot[2] = 0x90;
  memcpy(Boot + 3, "VANTRELO", 8);
  WriteLe16(Boot + 11, kSector);
  Boot[13] = uint8_t(G_.SectorsPerCluster);
  WriteLe16(Boot + 14, G_.Reserved);
  Boot[16] = uint8_t(G_.NumFats);
  WriteLe16(Boot + 17, G_.RootEntries);
  // A sector count below 65536 goes into the 16-bit field and the 32-bit one is 0; otherwise, and
  // on FAT32, it is the other way round.
  bool Small = G_.FatBits != 32 && G_.TotalSectors < 65536;
  WriteLe16(Boot + 19, Small ? uint32_t(G_.TotalSectors) : 0);
  Boot[21] = 0xF8;
  WriteLe16(Boot + 22, G_.FatBits == 32 ? 0 : G_.FatSectors);
  WriteLe16(Boot + 24, 63);
  WriteLe16(Boot + 26, 255);
  WriteLe32(Boot + 28, uint32_t(G_.Hidden));
  WriteLe32(Boot + 32, Small ? 0 : uint32_t(G_.TotalSectors));
  // The closing fields follow the common part directly on FAT12 and FAT16; FAT32 puts its own
  // fields first and moves them to byte 64.
  uint8_t* Ext = Boot + 36;
  if (G_.FatBits == 32) {
    WriteLe32(Boot + 36, G_.FatSectors);
    WriteLe32(Boot + 44, ClusterOf(0));
    // Sector 1 holds the information sector and sector 6 the backup boot sector, matching the loop
    // below that writes them.
    WriteLe16(Boot + 48, 1);
    WriteLe16(Boot + 50, 6);
    Ext = Boot + 64;
  }
  Ext[0] = 0x80;
  Ext[2] = 0x29;
  WriteLe32(Ext + 3, VolumeId);
  memset(Ext + 7, ' ', 11);
  memcpy(Ext + 7, O_.Label.data(), std::min<size_t>(11, O_.Label.size()));
  memcpy(Ext + 18, G_.FatBits == 32 ? "FAT32   " : G_.FatBits == 16 ? "FAT16   " : "FAT12   ", 8);
  uint8_t* Code = Ext + 26;
  Code[0] = 0xF4;  // not bootable: halt forever
  Code[1] = 0xEB;
  Code[2] = 0xFD;
  Boot[510] = 0x55;
  Boot[511] = 0xAA;
  if (!Out.Write(Offset, Boot, kSector)) return Fail();
  if (G_.FatBits == 32) {
    uint8_t Info[kSector] = {};
    WriteLe32(Info, 0x41615252);
    WriteLe32(Info + 484, 0x61417272);
    WriteLe32(Info + 488, Summary.FreeClusters);
    // The first free cluster, or 0xFFFFFFFF for unknown when the volume is full.
    uint32_t Hint = 0xFFFFFFFF;
    for (uint32_t C = 2; C < G_.Clusters + 2; ++C)
      if (Used_[C] == 0) {
        Hint = C;
        break;
      }
    WriteLe32(Info + 492, Hint);
    WriteLe32(Info + 508, 0xAA550000);
    uint8_t Third[kSector] = {};
    Third[510] = 0x55;
    Third[511] = 0xAA;
    // Writes the three sectors at 0 and again at 6, well inside the 32 reserved ones.
    for (uint64_t Base : {0ull, 6ull}) {
      if (!Out.Write(Offset + Base * kSector, Boot, kSector) ||
          !Out.Write(Offset + (Base + 1) * kSector, Info, kSector) ||
          !Out.Write(Offset + (Base + 2) * kSector, Third, kSector))
        return Fail();
    }
  }
  for (uint32_t F = 0; F < G_.NumFats; ++F) {
    // The copies follow one another after the reserved sectors. The tail of the last sector is not
    // written and reads as zeros.
    uint64_t At = Offset + (G_.Reserved + uint64_t(F) * G_.FatSectors) * kSector;
    if (!Out.Write(At, Fat.Bytes().data(), Fat.Bytes().size())) return Fail();
  }

  // Directories, then file contents, each along its chain in order.
  auto WriteChain = [&](const Node& Item, const uint8_t* Data, uint64_t Length) {
    uint64_t Done = 0;
    for (size_t K = 0; K < Item.Chain.size() && Done < Length;) {
      // Joins neighbouring clusters into one write: a chain of 5, 6 and 9 takes two. The length
      // limits the last write.
      size_t Run = 1;
      while (K + Run < Item.Chain.size() && Item.Chain[K + Run] == Item.Chain[K] + Run) ++Run;
      uint64_t Bytes = std::min<uint64_t>(Run * Cb, Length - Done);
      if (!Out.Write(ClusterOffset(Item.Chain[K]), Data + Done, Bytes)) return false;
      Done += Bytes;
      K += Run;
    }
    return true;
  };
  for (size_t I = 0; I < Nodes_.size(); ++I) {
    const Node& N = Nodes_[I];
    if (!N.IsDir) continue;
    std::vector<uint8_t> Bytes = DirBytes(int(I));
    if (I == 0 && G_.FatBits != 32) {
      // The fixed root lies between the last FAT and the data area, so it is not reached through
      // cluster numbers.
      uint64_t At = Offset + (G_.Reserved + uint64_t(G_.NumFats) * G_.FatSectors) * kSector;
      if (!Out.Write(At, Bytes.data(), Bytes.size())) return Fail();
    } else if (!WriteChain(N, Bytes.data(), Bytes.size())) {
      return Fail();
    }
  }
  std::vector<uint8_t> Buffer;
  for (size_t I = 1; I < Nodes_.size(); ++I) {
    const Node& N = Nodes_[I];
    ManifestEntry M;
    M.IsDirectory = N.IsDir;
    M.Partition = Partition_;
    M.Path = PathOf(Nodes_, int(I), false);
    M.ShortPath = PathOf(Nodes_, int(I), true);
    M.FirstCluster = ClusterOf(int(I));
    // Counts the clusters that do not follow their predecessor, the first one included, so an
    // empty file has no fragments.
    for (size_t K = 0; K < N.Chain.size(); ++K) M.Fragments += (K == 0 || N.Chain[K] != N.Chain[K - 1] + 1);
    Summary.MaxDepth = std::max(Summary.MaxDepth, N.Depth);
    if (N.IsDir) {
      ++Summary.DirCount;
      Summary.FragmentedDirs += M.Fragments > 1;
    } else {
      ++Summary.FileCount;
      Summary.EmptyFiles += N.Size == 0;
      Summary.FragmentedFiles += M.Fragments > 1;
      M.Size = N.Size;
      // The starting value of 64-bit FNV-1a; an empty file keeps it.
      M.Hash = 0xcbf29ce484222325ull;
      uint64_t Done = 0;
      size_t K = 0;
      while (Done < N.Size) {
        size_t Run = 1;
        while (K + Run < N.Chain.size() && N.Chain[K + Run] == N.Chain[K] + Run && Run < 256) ++Run;
        uint64_t Bytes = std::min<uint64_t>(Run * Cb, N.Size - Done);
        Buffer.resize(size_t(Bytes));
        if (O_.NoContent) {
          std::fill(Buffer.begin(), Buffer.end(), 0);  // the image stays sparse
        } else {
          FillContent(N.Key, Done, Buffer.data(), Buffer.size());
          if (!Out.Write(ClusterOffset(N.Chain[K]), Buffer.data(), Buffer.size())) return Fail();
        }
        // Passing the last hash back in makes the result the same as hashing the file in one go,
        // however the runs are cut. Zeros are hashed too when no content is written.
        M.Hash = Fnv1a64(Buffer.data(), Buffer.size(), M.Hash);
        Done += Bytes;
        K += Run;
      }
    }
    Result.Entries.push_back(M);
  }

  Summary.FatBits = G_.FatBits;
  Summary.OffsetBytes = Offset;
  Summary.TotalSectors = G_.TotalSectors;
  Summary.SectorsPerCluster = G_.SectorsPerCluster;
  Summary.Clusters = G_.Clusters;
  // Whatever is not free counts as used, bad clusters included.
  Summary.UsedClusters = G_.Clusters - Summary.FreeClusters;
  for (uint32_t C = 2; C < G_.Clusters + 2; ++C) {
    Summary.BadClusters += Used_[C] == 2;
    // Counts a gap at its first free cluster; a bad cluster before it ends the previous gap just
    // as a used one does.
    Summary.FreeGaps += Used_[C] == 0 && (C == 2 || Used_[C - 1] != 0);
  }
  return true;
}

}  // namespace

// FNV-1a: each byte is mixed in before the multiplication. Hash is the value to go on from, so
// data can be hashed in parts; a length of 0 returns it unchanged.
uint64_t Fnv1a64(const uint8_t* Data, size_t Length, uint64_t Hash) {
  for (size_t I = 0; I < Length; ++I) {
    Hash ^= Data[I];
    Hash *= 0x100000001b3ull;
  }
  return Hash;
}

void FillContent(uint64_t Key, uint64_t Offset, uint8_t* Buffer, size_t Length) {
  // Word j of a file is a hash of (key, j), so any range can be made without the ones before it.
  uint64_t Word = Offset / 8;
  // The first word may be entered in the middle: offset 13 is word 1 from its byte 5, and later
  // words start at 0. Taking bytes by shifting gives the same contents on any byte order.
  size_t Skip = size_t(Offset % 8);
  size_t Done = 0;
  while (Done < Length) {
    Rng R(Key ^ (Word * 0xd1b54a32d192ed03ull));
    uint64_t V = R.Next();
    for (size_t B = Skip; B < 8 && Done < Length; ++B) Buffer[Done++] = uint8_t(V >> (8 * B));
    Skip = 0;
    ++Word;
  }
}

// Checks the options and builds the volumes before it touches the file, so a request that cannot
// be met leaves an existing image as it was. Later failures can leave a partly written one.
bool MakeImage(const ImageOptions& Options, const std::string& Path, ImageResult& Result, std::string& Error) {
  if (Options.FatBits != 12 && Options.FatBits != 16 && Options.FatBits != 32) {
    Error = "the FAT type must be 12, 16 or 32";
    return false;
  }
  if (Options.NumFats < 1 || Options.NumFats > 4) {
    Error = "the number of FATs must be 1 to 4";
    return false;
  }
  if (Options.Fragment < 0 || Options.Fragment > 1) {
    Error = "the fragmentation must be between 0 and 1";
    return false;
  }
  // The boot sector and the partition table hold sector counts in 32 bits.
  if (Options.SizeBytes % kSector != 0 || Options.SizeBytes / kSector > 0xFFFFFFFFull) {
    Error = "the size must be a multiple of 512 bytes and below 2 TiB";
    return false;
  }
  if (Options.Partitions > 4) {
    Error = "an MBR holds at most 4 primary partitions";
    return false;
  }
  uint64_t Sectors = Options.SizeBytes / kSector;
  struct Part {
    uint64_t Start, Length;
  };
  std::vector<Part> Parts;
  if (Options.Partitions == 0) {
    Parts.push_back({0, Sectors});
  } else {
    const uint64_t Align = 2048;
    if (Sectors <= Align) {
      Error = "the disk is too small for a partition table";
      return false;
    }
    // Rounds each partition down to a multiple of 2048 sectors, so that they start aligned; what
    // is left at the end of the disk stays unused.
    uint64_t Each = (Sectors - Align) / Options.Partitions / Align * Align;
    for (uint32_t P = 0; P < Options.Partitions; ++P) Parts.push_back({Align + P * Each, Each});
  }

  std::vector<VolumeBuilder> Builders;
  Builders.reserve(Parts.size());
  for (size_t P = 0; P < Parts.size(); ++P) {
    Geometry G;
    if (!ChooseGeometry(Options, Parts[P].Length, G, Error)) return false;
    G.Hidden = Parts[P].Start;
    // Each partition gets a seed of its own so that their contents differ, while a bare volume
    // uses the given seed directly.
    uint64_t Seed = Options.Partitions == 0 ? Options.Seed : Mix(Options.Seed, 1000 + P);
    Builders.emplace_back(Options, G, Seed, Options.Partitions == 0 ? 0 : uint32_t(P + 1));
    if (!Builders.back().Build(Error)) return false;
  }

  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) {
    Error = "cannot create " + Path + ": " + strerror(errno);
    return false;
  }
  Writer W(Fd);
  // Sets the full size first; whatever is not written afterwards reads as zeros, which the empty
  // sectors rely on.
  bool Ok = ftruncate(Fd, off_t(Options.SizeBytes)) == 0;
  if (!Ok) Error = std::string("cannot size the image: ") + strerror(errno);
  if (Ok && Options.Partitions > 0) {
    uint8_t Mbr[kSector] = {};
    WriteLe32(Mbr + 440, uint32_t(Mix(Options.Seed, 0x4d)));
    for (size_t P = 0; P < Parts.size(); ++P) {
      uint8_t* E = Mbr + 446 + 16 * P;
      // CHS fields say "use LBA"; the type follows the FAT and its size.
      E[1] = E[5] = 0xFE;
      E[2] = E[6] = 0xFF;
      E[3] = E[7] = 0xFF;
      E[4] = Options.FatBits == 32 ? 0x0C : Options.FatBits == 16 ? (Parts[P].Length < 65536 ? 0x04 : 0x06) : 0x01;
      WriteLe32(E + 8, uint32_t(Parts[P].Start));
      WriteLe32(E + 12, uint32_t(Parts[P].Length));
    }
    Mbr[510] = 0x55;
    Mbr[511] = 0xAA;
    Ok = W.Write(0, Mbr, kSector);
    if (!Ok) Error = std::string("cannot write the image: ") + strerror(errno);
  }
  for (size_t P = 0; Ok && P < Builders.size(); ++P) {
    Ok = Builders[P].Write(W, Parts[P].Start * kSector, Result, Error);
    // Copied after Write, because Write fills in most of the summary.
    if (Ok) Result.Volumes.push_back(Builders[P].Summary);
  }
  // A failing close is reported too, but an earlier error keeps its message.
  if (close(Fd) != 0 && Ok) {
    Error = std::string("cannot write the image: ") + strerror(errno);
    Ok = false;
  }
  return Ok;
}

}  // namespace make_image
