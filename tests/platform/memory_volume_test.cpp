// SPDX-License-Identifier: GPL-2.0-or-later
// The memory volume: fixture text to volume, the provider calls, moves and injected faults.
#include "platform/posix/volumes/memory/memory_volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/drives.h"
#include "tests/support/memory_host.h"

namespace {

using posix::DirEntry;
using posix::ExtentRun;
using posix::MemoryVolume;
using posix::NodeId;
using posix::NodeInfo;

// Checks the memory volume in three layers: fixture text turned into a volume or an error, the
// provider calls made directly, and a mounted volume reached through the host's file calls. Build
// records a failure with the parser's message but still returns null, so the tests assert the
// pointer before they use it. State is compared as text: RunsText gives the runs of an item and
// BitmapText the clusters of the whole volume, so a move is judged by both. The random test adds a
// simple model of its own and replays each move on it. The host tests reset the host before and
// after themselves.
std::shared_ptr<MemoryVolume> Build(const std::string& text) {
  std::string error;
  auto volume = posix::BuildMemoryVolume(text, &error);
  EXPECT_TRUE(volume) << error;
  return volume;
}

// Joins the halves into one count of 100-nanosecond units since 1601, so that times can be
// compared and subtracted as plain integers.
uint64_t Ticks(const FILETIME& time) { return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

uint64_t NowTicks() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return Ticks(now);
}

// Every bitmap answer from 0, joined, as one string of '0' and '1' per cluster.
std::string BitmapText(MemoryVolume& volume) {
  // Goes on where the last answer ended. ReadBitmap refuses a start that is not a multiple of 8,
  // so this relies on answers before the last covering whole bytes.
  std::string text;
  uint64_t start = 0;
  // The extra byte makes room for a partial one: 21 clusters need 3 bytes, and 21 / 8 is 2.
  std::vector<uint8_t> bytes(volume.TotalClusters() / 8 + 1);
  while (start < volume.TotalClusters()) {
    uint64_t count = volume.TotalClusters() - start;
    EXPECT_EQ(volume.ReadBitmap(start, &count, bytes.data()), 0u);
    // An answer without clusters would repeat forever. Leaving early gives a text that is too
    // short, which the comparisons then report.
    if (count == 0) break;
    for (uint64_t i = 0; i < count; i++) text += ((bytes[i / 8] >> (i % 8)) & 1) ? '1' : '0';
    start += count;
  }
  return text;
}

TEST(MemoryFixture, MalformedLinesNameTheirLine) {
  const struct {
    const char* Text;
    const char* Expected;  // start of the error
  } cases[] = {
      {"", "the fixture has no 'volume clusters=N' line"},
      {"# only a comment\n", "the fixture has no"},
      {"file \\a extents=1+1\n", "line 1: the first line must be"},
      {"volume clusters=0\n", "line 1: the first line must be"},
      {"volume clusters=10 bytes-per-cluster=1000\n", "line 1: bytes-per-sector"},
      {"volume clusters=100\n\nfile \\a sise=3\n", "line 3: unknown or malformed option 'sise=3' in 'file'"},
      {"volume clusters=100\nfrobnicate\n", "line 2: unknown line 'frobnicate'"},
      {"volume clusters=100\nfile \\a extents=90+20\n", "line 2: '\\a': an extent leaves the volume"},
      {"volume clusters=100\nfile \\a extents=10+5\nfile \\b extents=14+2\n", "line 3: '\\b': extent 14+2 overlaps"},
      {"volume clusters=100\nfile \\a extents=10+5,12+2\n", "line 2: '\\a': two extents of the item share"},
      {"volume clusters=100\nfile \\a\nfile \\A\n", "line 3: '\\A': the name is already taken"},
      {"volume clusters=100\nfile \\a\nfile \\a\\b\n", "line 3: '\\a\\b': a parent in the path is a file"},
      {"volume clusters=100\nfile \\a*b\n", "line 2: '\\a*b': a name in the path"},
      {"volume clusters=100\nfile \\a:b\n", "line 2: '\\a:b': a name in the path"},
      {"volume clusters=100\nfile \\x short=ALONGSHORTNAME.TXT\n", "line 2: '\\x': the short name"},
      {"volume clusters=100\nfile \\x short=X\nfile \\X\n", "line 3: '\\X': the name is already taken"},
      {"volume clusters=100\nfile \\a extents=5+0\n", "line 2: unknown or malformed option 'extents=5+0'"},
      {"volume clusters=100\nfile \\a extents=virtual\n", "line 2: unknown or malformed option"},
      {"volume clusters=100\nfile \\a written=-5y\n", "line 2: unknown or malformed option 'written=-5y'"},
      {"volume clusters=100\nfile \\a attr=shiny\n", "line 2: unknown or malformed option 'attr=shiny'"},
      {"volume clusters=100\nfile \"\\a b\n", "line 2: a quote is not closed"},
      {"volume clusters=100\nused 95-100\n", "line 2: '95-100' is not a cluster range"},
      {"volume clusters=100\nbitmap chunk=12\n", "line 2: unknown or malformed option 'chunk=12'"},
      {"volume clusters=100\nbitmap after=2\n", "line 2: 'after=' needs 'error='"},
      {"volume clusters=100\ndelay soon\n", "line 2: 'delay' takes"},
      {"volume clusters=100\nvolume clusters=5\n", "line 2: the geometry is given by the first volume line only"},
      {"volume clusters=100\nmoves split=0\n", "line 2: unknown or malformed option 'split=0' in 'moves'"},
      {"volume clusters=100\nfile \\a move-error=5:x\n", "line 2: unknown or malformed option"},
      {"volume clusters=100\nmeta $Mft\nmeta $MFT\n", "line 3: '$MFT': the metafile is given twice"},
      {"volume clusters=100\nfile\n", "line 2: 'file' needs a path"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(posix::BuildMemoryVolume(c.Text, &error), nullptr) << c.Text;
    EXPECT_EQ(error.rfind(c.Expected, 0), 0u) << "fixture:\n" << c.Text << "error: " << error;
  }
}

// Mangled fixtures never crash the parser: each gives a volume or one error naming a line.
TEST(MemoryFixture, MangledTextGivesAVolumeOrALineNumberedError) {
  const std::string seed =
      "volume clusters=4096 bytes-per-cluster=4096 label=\"A B\"\n"
      "ntfs mft-start=16 mft-valid=65536 mft-zone-start=32 mft-zone-end=64 mirror=2048\n"
      "used 0-15 100+4\nbitmap chunk=64 error=31 after=3\nretrieval batch=2\ndelay 0ms\n"
      "moves split=1 elsewhere error=5:2\n"
      "meta $Mft extents=16+16 size=64k\n"
      "dir \\d short=D~1 attr=hidden,system written=-23h extents=200+2\n"
      "file \"\\d\\a b.txt\" extents=300+3,virtual:2,400+1 written=2024-01-02T03:04:05Z move-error=87:1\n"
      "file \\{U+DC80}\\x open-error=32 extents-error=1117 nomove split=2\n";
  // Digits, separators and letters from keywords keep many edits close to valid syntax, where the
  // parser has more to decide than with random bytes.
  const std::string alphabet = "0123456789+-=:,\\\"# \n{}Uxvirtualfiledmeta";
  std::mt19937 random(7);
  int built = 0, refused = 0;
  for (int round = 0; round < 3000; round++) {
    // Starts again from the seed, so the damage stays at one to four edits and does not pile up
    // over the rounds.
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; e++) {
      // Four edits cannot empty the seed, so the size is never 0 and the position is valid for all
      // three kinds of edit.
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    std::string error;
    auto volume = posix::BuildMemoryVolume(text, &error);
    if (volume) {
      built++;
      // Whatever was parsed, the free counter must agree with a count over the whole range, whose
      // end is exclusive.
      EXPECT_EQ(volume->TotalClusters() - volume->FreeClusters(), volume->UsedIn(0, volume->TotalClusters()));
    } else {
      refused++;
      EXPECT_TRUE(error.rfind("line ", 0) == 0 || error.rfind("the fixture has no", 0) == 0) << error;
    }
  }
  // Both outcomes must happen often. If nearly all texts were refused, or almost none, one of the
  // checks above would hardly run.
  EXPECT_GT(built, 100);
  EXPECT_GT(refused, 100);
}

TEST(MemoryFixture, GeometryIdentityAndNtfsData) {
  auto volume = Build(
      "volume clusters=100000 bytes-per-sector=4096 bytes-per-cluster=65536 label=\"My Data\" serial=1a2B3c4D\n"
      "volume read-only not-mounted   # flags may follow on later lines\n"
      "ntfs mft-start=1200 mft-valid=409600 mft-zone-start=1300 mft-zone-end=2000 mirror=50000\n");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->TotalClusters(), 100000u);
  EXPECT_EQ(volume->BytesPerSector(), 4096u);
  EXPECT_EQ(volume->BytesPerCluster(), 65536u);
  EXPECT_EQ(volume->FileSystemName(), L"NTFS");  // given NTFS data
  EXPECT_EQ(volume->VolumeLabel(), L"My Data");
  EXPECT_EQ(volume->SerialNumber(), 0x1a2b3c4du);
  EXPECT_TRUE(volume->IsReadOnly());
  EXPECT_FALSE(volume->IsMounted());
  NTFS_VOLUME_DATA_BUFFER data{};
  ASSERT_EQ(volume->NtfsVolumeData(&data), 0u);
  EXPECT_EQ(data.MftStartLcn.QuadPart, 1200);
  EXPECT_EQ(data.MftValidDataLength.QuadPart, 409600);
  EXPECT_EQ(data.MftZoneStart.QuadPart, 1300);
  EXPECT_EQ(data.MftZoneEnd.QuadPart, 2000);
  EXPECT_EQ(data.Mft2StartLcn.QuadPart, 50000);
  EXPECT_EQ(data.BytesPerCluster, 65536u);
  EXPECT_EQ(data.BytesPerSector, 4096u);
  EXPECT_EQ(data.TotalClusters.QuadPart, 100000);
  // Positions on the ntfs line are only reported. They mark no clusters as used, so all 100,000
  // stay free.
  EXPECT_EQ(data.FreeClusters.QuadPart, 100000);

  auto plain = Build("volume clusters=64\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->FileSystemName(), L"FAT32");
  EXPECT_EQ(plain->BytesPerSector(), 512u);
  EXPECT_EQ(plain->BytesPerCluster(), 4096u);
  EXPECT_FALSE(plain->IsReadOnly());
  EXPECT_TRUE(plain->IsMounted());
  EXPECT_EQ(plain->NtfsVolumeData(&data), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

  auto named = Build("volume clusters=64 fs=FAT16\nntfs bytes-per-cluster=512\n");
  ASSERT_TRUE(named);
  // An explicit fs= wins over the NTFS name that an ntfs line brings by default.
  EXPECT_EQ(named->FileSystemName(), L"FAT16");
  ASSERT_EQ(named->NtfsVolumeData(&data), 0u);
  EXPECT_EQ(data.BytesPerCluster, 512u);  // the NTFS answer may differ from the geometry
}

TEST(MemoryFixture, BitmapFromExtentsAndUsedRanges) {
  auto volume = Build(
      "volume clusters=20\n"
      "used 0-1 18+2\n"
      "file \\a extents=4+3,\"virtual 5\",9+1\n"
      "file \\b extents=10+2\n");
  ASSERT_TRUE(volume);
  // Used are 0 and 1, 4 to 6, 9 to 11, and 18 and 19, ten in all. The hole in \a takes no cluster.
  EXPECT_EQ(BitmapText(*volume), "11001110011100000011");
  EXPECT_EQ(volume->FreeClusters(), 10u);
  // The end is exclusive: 0, 1, 4, 5, 6 and 9 count, cluster 10 does not.
  EXPECT_EQ(volume->UsedIn(0, 10), 6u);
  EXPECT_EQ(volume->RunsText(L"\\a"), "4+3,virtual:5,9+1");
}

TEST(MemoryVolumeBitmap, AnswersFromAByteBoundaryInChunks) {
  // 21 clusters, not a multiple of 8; the last answer covers a partial byte.
  auto volume = Build("volume clusters=21\nused 3 7-9 20\nbitmap chunk=8\n");
  ASSERT_TRUE(volume);
  uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  uint64_t count = 21;
  ASSERT_EQ(volume->ReadBitmap(0, &count, bytes), 0u);
  EXPECT_EQ(count, 8u);
  // Clusters 3 and 7 are used, so bits 3 and 7 give 0x08 + 0x80.
  EXPECT_EQ(bytes[0], 0x88);
  EXPECT_EQ(bytes[1], 0xEE);  // nothing written past the answer
  count = 100;
  ASSERT_EQ(volume->ReadBitmap(16, &count, bytes), 0u);
  // The 100 clusters asked for are cut to the 5 from 16 to the end, fewer than the chunk of 8.
  // Cluster 20 is bit 4 of the answer, hence 0x10 below, with the bits behind it clear.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(bytes[0], 0x10);
  count = 4;
  // Start 3 is not on a byte boundary. The provider refuses it; the rounding down that
  // DeviceIoControl callers see is not done here.
  EXPECT_EQ(volume->ReadBitmap(3, &count, bytes), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(BitmapText(*volume), "000100011100000000001");
  // The refused read counts as well. The whole map takes answers of 8, 8 and 5 clusters.
  EXPECT_EQ(volume->BitmapReads(), 3u + 3u);  // three above, three for the whole map
}

TEST(MemoryVolumeBitmap, FailingReads) {
  auto always = Build("volume clusters=64\nbitmap error=ERROR_READ_FAULT\n");
  // after=2 lets two reads through before the error starts; without it the first read fails
  // already. A fault can be given by name or by number, and 23 is ERROR_CRC.
  auto later = Build("volume clusters=64\nbitmap error=23 after=2 chunk=16\n");
  ASSERT_TRUE(always && later);
  uint8_t bytes[8];
  uint64_t count = 64;
  EXPECT_EQ(always->ReadBitmap(0, &count, bytes), static_cast<DWORD>(ERROR_READ_FAULT));
  for (uint64_t start : {0, 16}) {
    count = 64;
    EXPECT_EQ(later->ReadBitmap(start, &count, bytes), 0u);
  }
  count = 64;
  EXPECT_EQ(later->ReadBitmap(32, &count, bytes), static_cast<DWORD>(ERROR_CRC));
}

TEST(MemoryFixture, NamespaceInFixtureOrder) {
  auto volume = Build(
      "volume clusters=1000\n"
      "dir \\Windows short=WINDOW~1 attr=hidden,system\n"
      "file \\Windows\\System32\\kernel.dll size=10k extents=100+3\n"  // System32 made on the way
      "file \"\\Program Files\\app.exe\" short=APP.EXE attr=readonly,compressed,encrypted,offline\n"
      "file \\Windows\\b.tmp attr=sparse,temporary extents=200+1\n"
      "dir \\Windows\\System32 attr=archive extents=300+2\n"  // completes the implicit directory
      "dir \\Junction attr=reparse\n"
      "file \\\xc3\xa9t\xc3\xa9\\{U+DC80}x\n"
      "file \\empty size=0\n");
  ASSERT_TRUE(volume);
  std::vector<DirEntry> root;
  ASSERT_EQ(volume->List(volume->Root(), &root), 0u);
  std::vector<std::wstring> names;
  for (const DirEntry& entry : root) names.push_back(entry.Info.LongName);
  // The order is that of first mention, not sorted. A directory that a path implies takes its
  // place at that point, as 'Program Files' does.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Windows", L"Program Files", L"Junction", L"\u00e9t\u00e9", L"empty"}));
  EXPECT_EQ(root[0].Info.ShortName, L"WINDOW~1");
  EXPECT_EQ(root[0].Info.Attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(root[2].Info.Attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  // FILE_ATTRIBUTE_NORMAL stands alone, for a file without other attributes. Directories and files
  // with attr= do not carry it.
  EXPECT_EQ(root[4].Info.Attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(root[4].Info.Size, 0u);

  NodeId windows = 0, system32 = 0, app = 0, odd = 0;
  ASSERT_EQ(volume->Lookup(volume->Root(), L"wINDOWS", &windows), 0u);   // without regard to case
  EXPECT_EQ(volume->Lookup(volume->Root(), L"window~1", &windows), 0u);  // and by the short name
  EXPECT_EQ(windows, root[0].Node);
  std::vector<DirEntry> inWindows;
  ASSERT_EQ(volume->List(windows, &inWindows), 0u);
  // The later dir line fills in the directory that the path of kernel.dll had made. It adds no
  // second entry, and System32 keeps its place before b.tmp.
  ASSERT_EQ(inWindows.size(), 2u);
  EXPECT_EQ(inWindows[0].Info.LongName, L"System32");
  EXPECT_EQ(inWindows[0].Info.Attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(inWindows[1].Info.Attributes, FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_TEMPORARY);
  EXPECT_EQ(inWindows[1].Info.Size, 4096u);  // one cluster when no size is given
  ASSERT_EQ(volume->Lookup(windows, L"system32", &system32), 0u);
  EXPECT_EQ(volume->RunsText(L"\\Windows\\System32"), "300+2");
  // Find takes a whole path from the root, with or without the leading backslash and without
  // regard to case.
  EXPECT_EQ(volume->Find(L"\\WINDOWS\\SYSTEM32\\KERNEL.DLL"), volume->Find(L"Windows\\System32\\kernel.dll"));
  NodeInfo info;
  ASSERT_EQ(volume->Info(volume->Find(L"\\Windows\\System32\\kernel.dll"), &info), 0u);
  EXPECT_EQ(info.Size, 10240u);

  ASSERT_EQ(volume->Lookup(volume->Find(L"\\Program Files"), L"APP.EXE", &app), 0u);
  ASSERT_EQ(volume->Info(app, &info), 0u);
  EXPECT_EQ(info.Attributes,
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_OFFLINE);
  EXPECT_EQ(volume->Lookup(volume->Find(L"\\Program Files"), L"app.ex", &app),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(volume->Lookup(app, L"x", &app), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));  // a file is no directory

  // Case folding reaches beyond ASCII, so capital letters find the name written in small ones.
  // {U+DC80} stands for a lone surrogate, which has no valid UTF-8 form and so needs a notation of
  // its own in the fixture text.
  ASSERT_EQ(volume->Lookup(volume->Find(L"\\\u00c9T\u00c9"), std::wstring(1, wchar_t(0xDC80)) + L"x", &odd), 0u);
  ASSERT_EQ(volume->Info(odd, &info), 0u);
  EXPECT_EQ(info.LongName, std::wstring(1, wchar_t(0xDC80)) + L"x");
}

TEST(MemoryFixture, TimesAbsoluteRelativeAndDefault) {
  // Relative times are counted from some moment during Build. Readings on both sides of it give a
  // window that holds on slow machines too.
  const uint64_t before = NowTicks();
  auto volume = Build(
      "volume clusters=10\n"
      "file \\old written=2024-01-02T03:04:05Z created=2024-01-02\n"
      "file \\recent written=-23h\n"
      "file \\stale written=-2d accessed=now\n"
      "file \\plain\n");
  const uint64_t after = NowTicks();
  ASSERT_TRUE(volume);
  const uint64_t hour = 36000000000ULL;
  NodeInfo info;
  ASSERT_EQ(volume->Info(volume->Find(L"\\old"), &info), 0u);
  EXPECT_EQ(Ticks(info.LastWriteTime), 133486382450000000ULL);  // 2024-01-02 03:04:05 UTC
  // A date without a time means midnight UTC. The value above is larger by 110,450,000,000 ticks,
  // or 11,045 seconds, which is 3:04:05.
  EXPECT_EQ(Ticks(info.CreationTime), 133486272000000000ULL);
  ASSERT_EQ(volume->Info(volume->Find(L"\\recent"), &info), 0u);
  EXPECT_GE(Ticks(info.LastWriteTime), before - 23 * hour);
  EXPECT_LE(Ticks(info.LastWriteTime), after - 23 * hour);
  ASSERT_EQ(volume->Info(volume->Find(L"\\stale"), &info), 0u);
  EXPECT_LE(Ticks(info.LastWriteTime), after - 48 * hour);
  EXPECT_GE(Ticks(info.LastAccessTime), before);
  ASSERT_EQ(volume->Info(volume->Find(L"\\plain"), &info), 0u);
  EXPECT_EQ(Ticks(info.LastWriteTime), 132223104000000000ULL);  // 2020-01-01, the same on every run
}

TEST(MemoryFixture, MetafilesOpenByNameButAreNotListed) {
  auto volume = Build(
      "volume clusters=100\n"
      "meta $Mft extents=10+5 size=20480\n"
      "meta \\$Extend\\$UsnJrnl extents=20+1\n"
      "meta $BadClus:$Bad:$DATA\n"
      "file \\visible\n");
  ASSERT_TRUE(volume);
  std::vector<DirEntry> root;
  ASSERT_EQ(volume->List(volume->Root(), &root), 0u);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].Info.LongName, L"visible");
  NodeId node = 0;
  // Ordinary lookup does not see metafiles. LookupHidden is the separate way to them, again
  // without regard to case and with or without a leading backslash.
  EXPECT_EQ(volume->Lookup(volume->Root(), L"$Mft", &node), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(volume->LookupHidden(L"$MFT", &node), 0u);
  NodeInfo info;
  ASSERT_EQ(volume->Info(node, &info), 0u);
  EXPECT_EQ(info.LongName, L"$Mft");
  EXPECT_EQ(info.Size, 20480u);
  ASSERT_EQ(volume->LookupHidden(L"\\$extend\\$usnjrnl", &node), 0u);
  EXPECT_EQ(volume->RunsText(L"$Extend\\$UsnJrnl"), "20+1");
  EXPECT_EQ(volume->LookupHidden(L"$BadClus:$Bad:$DATA", &node), 0u);
  // A metafile is known by its full name. Unlike the parents of a file, $Extend is not made on the
  // way to $UsnJrnl.
  EXPECT_EQ(volume->LookupHidden(L"$Extend", &node), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(volume->LookupHidden(L"$Boot", &node), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Being hidden does not free the clusters: 5 for $Mft and 1 for $UsnJrnl are used.
  EXPECT_EQ(volume->FreeClusters(), 94u);
}

TEST(MemoryVolumeExtents, BatchesFromAnyVcn) {
  // 250 runs of 1 cluster at every other cluster.
  std::string runs;
  // Runs at 0, 2, 4 and so on cannot be joined, and VCN n lies at cluster 2n.
  for (int i = 0; i < 250; i++) runs += (i ? "," : "") + std::to_string(2 * i) + "+1";
  auto volume = Build("volume clusters=1000\nfile \\many extents=" + runs + "\nfile \\none\n" +
                      "file \\sparse extents=virtual:4,600+2\n");
  ASSERT_TRUE(volume);
  const NodeId many = volume->Find(L"\\many");
  std::vector<ExtentRun> out;
  uint64_t first = 99;
  bool more = false;
  ASSERT_EQ(volume->Extents(many, 0, 100, &out, &first, &more), 0u);
  EXPECT_EQ(out.size(), 100u);
  EXPECT_EQ(first, 0u);
  EXPECT_TRUE(more);
  EXPECT_EQ(out[99].NextVcn, 100u);
  // The vector is used again without clearing: 50 runs after 100 show that a call replaces its
  // contents.
  ASSERT_EQ(volume->Extents(many, 200, 100, &out, &first, &more), 0u);
  EXPECT_EQ(out.size(), 50u);
  EXPECT_FALSE(more);
  EXPECT_EQ(out[0].Lcn, 400);
  ASSERT_EQ(volume->Extents(many, 249, 100, &out, &first, &more), 0u);  // the last run
  EXPECT_EQ(out.size(), 1u);
  // The end of the runs is an error and not an empty answer, and a file without clusters meets it
  // at VCN 0.
  EXPECT_EQ(volume->Extents(many, 250, 100, &out, &first, &more), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(volume->Extents(volume->Find(L"\\none"), 0, 100, &out, &first, &more),
            static_cast<DWORD>(ERROR_HANDLE_EOF));

  // A vcn inside a run answers from that run's start.
  ASSERT_EQ(volume->Extents(volume->Find(L"\\sparse"), 5, 100, &out, &first, &more), 0u);
  // The hole covers VCNs 0 to 3 and is left out, because VCN 5 is in the run that starts at VCN 4.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(first, 4u);
  EXPECT_EQ(out[0].Lcn, 600);
  EXPECT_EQ(out[0].NextVcn, 6u);

  // The batch size works together with the caller's limit of 100, and the smaller number wins.
  volume->SetExtentBatch(3);
  ASSERT_EQ(volume->Extents(many, 0, 100, &out, &first, &more), 0u);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(more);
}

TEST(MemoryVolumeFaults, OpenAndExtentErrors) {
  auto volume = Build(
      "volume clusters=100\n"
      "file \\locked open-error=ERROR_SHARING_VIOLATION extents=1+1\n"
      "file \\broken extents-error=1117 extents=2+1\n"
      "retrieval batch=7\n");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->CheckOpen(volume->Find(L"\\locked"), FILE_READ_ATTRIBUTES, 0),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The open fault and the extents fault are separate: \broken opens normally and fails later,
  // when its runs are read.
  EXPECT_EQ(volume->CheckOpen(volume->Find(L"\\broken"), FILE_READ_ATTRIBUTES, 0), 0u);
  std::vector<ExtentRun> out;
  uint64_t first;
  bool more;
  EXPECT_EQ(volume->Extents(volume->Find(L"\\broken"), 0, 100, &out, &first, &more),
            static_cast<DWORD>(ERROR_IO_DEVICE));
}

TEST(MemoryVolumeFaults, SlowVolumePausesEveryRequest) {
  auto volume = Build("volume clusters=64\ndelay 30ms\nfile \\a extents=1+1\n");
  ASSERT_TRUE(volume);
  uint8_t bytes[8];
  uint64_t count = 64;
  std::vector<ExtentRun> out;
  uint64_t first;
  bool more;
  const auto start = std::chrono::steady_clock::now();
  volume->ReadBitmap(0, &count, bytes);
  volume->Extents(volume->Find(L"\\a"), 0, 10, &out, &first, &more);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(60));  // a lower bound only: a pause happened per request
}

// ---- Moves ----

struct MoveCase {
  const char* Name;
  const char* Fixture;  // the item is \f
  uint64_t Vcn, Lcn;
  uint32_t Count;
  DWORD Result;
  const char* Runs;  // \f afterwards
  const char* Bitmap;
};

// A split move puts the first half at the target and the rest at the lowest free clusters. In
// 'lands in two pieces' 0+4 goes to 10+2 and 4+2, not back to 0, because the old clusters are
// still taken while the new place is chosen. With 'elsewhere' the target is ignored and the whole
// run goes to 4+4.
TEST(MemoryVolumeMoves, CheckedAndApplied) {
  // Real clusters are packed from the target, and holes keep their VCNs without taking room. In
  // 'across a virtual run' VCNs 1 to 4 are moved: VCN 1 goes to cluster 10, VCNs 2 and 3 are the
  // hole, VCN 4 goes to 11, while clusters 0 and 7 stay. A refusal changes nothing: 14 + 4 is
  // beyond 16 clusters, and a target that touches the item's own clusters is refused like other
  // used ones.
  const MoveCase cases[] = {
      {"whole item", "file \\f extents=2+3", 0, 10, 3, 0, "10+3", "0000000000111000"},
      {"merges with the run before", "file \\f extents=2+2,8+2", 2, 4, 2, 0, "2+4", "0011110000000000"},
      {"middle of a run", "file \\f extents=0+4", 1, 10, 2, 0, "0+1,10+2,3+1", "1001000000110000"},
      {"across a virtual run", "file \\f extents=0+2,virtual:2,6+2", 1, 10, 4, 0, "0+1,10+1,virtual:2,11+1,7+1",
       "1000000100110000"},
      {"from inside a virtual run", "file \\f extents=0+1,virtual:2,5+2", 1, 10, 4, 0, "0+1,virtual:2,10+2",
       "1000000000110000"},
      {"two pieces around a virtual run", "file \\f extents=0+2,virtual:2,6+2 split", 0, 10, 6, 0, "10+2,virtual:2,2+2",
       "0011000000110000"},
      {"only virtual clusters", "file \\f extents=0+1,virtual:4", 1, 10, 4, 0, "0+1,virtual:4", "1000000000000000"},
      {"past the item's end", "file \\f extents=0+4", 2, 10, 3, ERROR_INVALID_PARAMETER, "0+4", "1111000000000000"},
      {"no clusters at all", "file \\f", 0, 10, 1, ERROR_INVALID_PARAMETER, "", "0000000000000000"},
      {"zero clusters", "file \\f extents=0+4", 0, 10, 0, ERROR_INVALID_PARAMETER, "0+4", "1111000000000000"},
      {"past the volume's end", "file \\f extents=0+4", 0, 14, 4, ERROR_INVALID_PARAMETER, "0+4", "1111000000000000"},
      {"onto another item", "file \\g extents=12+1\nfile \\f extents=0+4", 0, 10, 4, ERROR_ACCESS_DENIED, "0+4",
       "1111000000001000"},
      {"onto a used cluster", "used 11\nfile \\f extents=0+4", 0, 10, 4, ERROR_ACCESS_DENIED, "0+4",
       "1111000000010000"},
      {"onto its own clusters", "file \\f extents=0+4", 0, 2, 4, ERROR_ACCESS_DENIED, "0+4", "1111000000000000"},
      {"virtual clusters take no room at the target", "used 12\nfile \\f extents=0+1,virtual:1,5+1", 0, 10, 3, 0,
       "10+1,virtual:1,11+1", "0000000000111000"},
      {"refused", "file \\f extents=0+4 nomove", 0, 10, 4, ERROR_ACCESS_DENIED, "0+4", "1111000000000000"},
      {"fails with a code", "file \\f extents=0+4 move-error=ERROR_LOCK_VIOLATION", 0, 10, 4, ERROR_LOCK_VIOLATION,
       "0+4", "1111000000000000"},
      {"volume-wide error", "moves error=ERROR_DISK_FULL\nfile \\f extents=0+4", 0, 10, 4, ERROR_DISK_FULL, "0+4",
       "1111000000000000"},
      {"read-only volume", "volume read-only\nfile \\f extents=0+4", 0, 10, 4, ERROR_WRITE_PROTECT, "0+4",
       "1111000000000000"},
      {"lands in two pieces", "file \\f extents=0+4 split", 0, 10, 4, 0, "10+2,4+2", "0000110000110000"},
      {"lands elsewhere in one piece", "file \\f extents=0+4 elsewhere", 0, 10, 4, 0, "4+4", "0000111100000000"},
      {"volume-wide split", "moves split\nfile \\f extents=0+2,8+2", 0, 12, 4, 0, "12+2,2+2", "0011000000001100"},
      {"one cluster cannot split", "file \\f extents=0+1 split", 0, 10, 1, 0, "10+1", "0000000000100000"},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto volume = Build(std::string("volume clusters=16\n") + c.Fixture + "\n");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->Move(volume->Find(L"\\f"), c.Vcn, c.Lcn, c.Count), c.Result);
    EXPECT_EQ(volume->RunsText(L"\\f"), c.Runs);
    EXPECT_EQ(BitmapText(*volume), c.Bitmap);
    const std::string bitmap = c.Bitmap;
    // Derives the free count from the expected text, so the volume's counter is checked apart from
    // its bitmap. The log below has an entry for refused moves too.
    EXPECT_EQ(volume->FreeClusters(), static_cast<uint64_t>(std::count(bitmap.begin(), bitmap.end(), '0')));
    ASSERT_EQ(volume->Moves().size(), 1u);
    EXPECT_EQ(volume->Moves()[0].Result, c.Result);
  }
}

TEST(MemoryVolumeMoves, CountedFaultsWearOff) {
  // The 1 in each option is the number of moves that the fault lasts. The item's error comes
  // first, then its split, then the volume's elsewhere, and a fault that is still waiting is not
  // used up by the one before it.
  auto volume = Build(
      "volume clusters=64\n"
      "file \\f extents=0+4 move-error=5:1 split=1\n"
      "moves elsewhere=1\n");
  ASSERT_TRUE(volume);
  const NodeId f = volume->Find(L"\\f");
  EXPECT_EQ(volume->Move(f, 0, 20, 4), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // the error, once
  EXPECT_EQ(volume->Move(f, 0, 20, 4), 0u);                                       // then the split, once
  // The last two clusters go to 4, the lowest free place while 0 to 3 are still the item's.
  EXPECT_EQ(volume->RunsText(L"\\f"), "20+2,4+2");
  EXPECT_EQ(volume->Move(f, 0, 30, 4), 0u);  // then the volume's elsewhere, once
  // The split freed 0 to 3, so the lowest free place is now 0, and the target of 30 is ignored.
  EXPECT_EQ(volume->RunsText(L"\\f"), "0+4");
  EXPECT_EQ(volume->Move(f, 0, 40, 4), 0u);  // then as asked
  EXPECT_EQ(volume->RunsText(L"\\f"), "40+4");
  EXPECT_EQ(volume->FreeClusters(), 60u);

  // Faults set from code, after the volume was built.
  posix::MemoryItemFaults faults;
  faults.MoveError = {ERROR_INVALID_PARAMETER, posix::CountedFault::Forever};
  // Faults are set by path, and the call returns false when there is no such item. Forever keeps
  // the error in place for both moves below.
  ASSERT_TRUE(volume->SetItemFaults(L"\\f", faults));
  EXPECT_EQ(volume->Move(f, 0, 0, 4), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(volume->Move(f, 0, 0, 4), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(volume->SetItemFaults(L"\\missing", faults));
  EXPECT_EQ(volume->Moves().size(), 6u);
}

TEST(MemoryVolumeMoves, MovedClustersCannotBeClaimedAgain) {
  auto volume = Build("volume clusters=64\nfile \\f extents=0+4\n");
  ASSERT_TRUE(volume);
  ASSERT_EQ(volume->Move(volume->Find(L"\\f"), 0, 20, 4), 0u);
  posix::MemoryItem item;
  std::string error;
  item.Path = L"\\g";
  // A run is given as {NextVcn, Lcn}: two clusters at 21 and 22, inside the 20 to 23 that \f now
  // has.
  item.Runs = {{2, 21}};
  // The refusal must leave nothing of \g behind, or the second AddItem would find the name taken.
  EXPECT_FALSE(volume->AddItem(item, &error));
  item.Runs = {{4, 0}};  // the clusters left behind are free for others
  EXPECT_TRUE(volume->AddItem(item, &error)) << error;
}

TEST(MemoryFixture, LoadsFromAHostFile) {
  char path[] = "/tmp/memory-fixture-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "volume clusters=32\nfile \\a extents=1+2\nfile \\b bogus\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string error;
  EXPECT_EQ(posix::LoadMemoryVolume(path, &error), nullptr);
  // Loading puts the host path before the parser's own message, and the line number still counts
  // lines of the fixture text.
  EXPECT_EQ(error, std::string("memory fixture '") + path + "', line 3: unknown or malformed option 'bogus' in 'file'");
  unlink(path);
  EXPECT_EQ(posix::LoadMemoryVolume(path, &error), nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// Random moves against a model that keeps one lcn per vcn: runs, bitmap and free count must agree.
TEST(MemoryVolumeMoves, RandomMovesMatchAPerClusterModel) {
  // Must agree with clusters=512 in the fixture text. Clusters 500 to 511 are marked in the model
  // to match its used line.
  constexpr uint64_t Clusters = 512;
  std::mt19937 random(20251222);
  std::vector<std::vector<int64_t>> model;  // per item, the lcn of each vcn (-1 virtual)
  std::vector<bool> used(Clusters, false);
  std::string fixture = "volume clusters=512\nused 500-511\n";
  for (uint64_t lcn = 500; lcn < Clusters; lcn++) used[lcn] = true;
  // Runs are laid out upwards and never overlap. 12 items of 4 runs take at most 4 clusters of gap
  // and 6 of length per run, 480 in all, so they stay below the used range at 500.
  uint64_t next = 0;
  for (int item = 0; item < 12; item++) {
    std::string runs;
    std::vector<int64_t> vcns;
    for (int run = 0; run < 4; run++) {
      const uint64_t length = 1 + random() % 6;
      if (random() % 4 == 0) {
        runs += std::string(runs.empty() ? "" : ",") + "virtual:" + std::to_string(length);
        vcns.insert(vcns.end(), length, -1);
        continue;
      }
      next += random() % 5;  // gaps between runs
      runs += std::string(runs.empty() ? "" : ",") + std::to_string(next) + "+" + std::to_string(length);
      for (uint64_t i = 0; i < length; i++) {
        vcns.push_back(static_cast<int64_t>(next + i));
        used[next + i] = true;
      }
      next += length;
    }
    fixture += "file \\f" + std::to_string(item) + " extents=" + runs + "\n";
    model.push_back(vcns);
  }
  auto volume = Build(fixture);
  ASSERT_TRUE(volume);

  int moved = 0;
  // A gap of 0 or two holes in a row leave fixture runs that could be joined, so the joining rule
  // is checked for moved items only.
  std::vector<bool> rewritten(model.size(), false);  // fixture runs stay as written until a move
  for (int round = 0; round < 3000; round++) {
    const size_t item = random() % model.size();
    std::vector<int64_t>& vcns = model[item];
    const uint64_t size = vcns.size();
    // The ranges reach past the valid values: vcn can equal size, and count can be 0 or size + 1,
    // so refusals come up as well as moves.
    const uint64_t vcn = random() % (size + 1);
    const uint32_t count = static_cast<uint32_t>(random() % (size + 2));
    const uint64_t lcn = random() % Clusters;
    // What the model says: checks first, then the real clusters packed from lcn.
    DWORD expected = 0;
    uint64_t real = 0;
    // size - vcn is unsigned, so vcn is compared with size before it is subtracted. The end of the
    // volume is tested with the full count, holes included.
    if (count == 0 || vcn >= size || count > size - vcn || lcn + count > Clusters) {
      expected = ERROR_INVALID_PARAMETER;
    } else {
      // Holes take no room, so the target is only as long as the real clusters. The item's own
      // clusters are still marked used here, so a move onto itself is refused.
      for (uint64_t v = vcn; v < vcn + count; v++) real += vcns[v] >= 0 ? 1 : 0;
      for (uint64_t c = lcn; c < lcn + real; c++)
        if (used[c]) expected = ERROR_ACCESS_DENIED;
    }
    const NodeId node = volume->Find(L"\\f" + std::to_wstring(item));
    ASSERT_EQ(volume->Move(node, vcn, lcn, count), expected) << "round " << round;
    // A move of holes alone succeeds but changes nothing, so the item does not count as rewritten.
    if (expected == 0 && real > 0) {
      uint64_t target = lcn;
      // Frees the old clusters and packs the new ones, passing over holes without using up a
      // target. LCNs 5, -1, 9 moved to 20 become 20, -1, 21.
      for (uint64_t v = vcn; v < vcn + count; v++) {
        if (vcns[v] < 0) continue;
        used[static_cast<uint64_t>(vcns[v])] = false;
        vcns[v] = static_cast<int64_t>(target++);
      }
      for (uint64_t v = vcn; v < vcn + count; v++)
        if (vcns[v] >= 0) used[static_cast<uint64_t>(vcns[v])] = true;
      moved++;
      rewritten[item] = true;
    }
    // The provider's runs, one lcn per vcn, and joined where they continue each other.
    std::vector<int64_t> actual;
    uint64_t at = 0;
    // -2 is neither a real LCN nor the -1 of a hole, so a run behind a hole cannot look like a
    // continuation.
    int64_t lastEnd = -2;
    bool lastVirtual = false;
    for (const ExtentRun& run : volume->RunsOf(node)) {
      // NextVcn is an exclusive end, so the length is counted from the end of the run before. A
      // length of 0 would be an empty run.
      const uint64_t length = run.NextVcn - at;
      ASSERT_GT(length, 0u);
      if (at > 0 && rewritten[item]) {
        ASSERT_FALSE(run.Lcn < 0 && lastVirtual) << "two virtual runs in a row";
        ASSERT_FALSE(run.Lcn >= 0 && run.Lcn == lastEnd) << "runs that continue each other are not joined";
      }
      for (uint64_t i = 0; i < length; i++) actual.push_back(run.Lcn < 0 ? -1 : run.Lcn + static_cast<int64_t>(i));
      lastVirtual = run.Lcn < 0;
      lastEnd = run.Lcn < 0 ? -2 : run.Lcn + static_cast<int64_t>(length);
      at = run.NextVcn;
    }
    // Compared after refused moves as well, which must leave the runs as they were.
    ASSERT_EQ(actual, vcns) << "round " << round;
  }
  std::string bitmap;
  uint64_t usedCount = 0;
  for (bool bit : used) {
    bitmap += bit ? '1' : '0';
    usedCount += bit ? 1 : 0;
  }
  // The rounds looked at the runs of one item at a time. The final map covers the whole volume, so
  // clusters that leaked on the way show up here.
  EXPECT_EQ(BitmapText(*volume), bitmap);
  EXPECT_EQ(volume->FreeClusters(), Clusters - usedCount);
  EXPECT_GT(moved, 100);  // the rounds did move data, not only meet refusals
}

// ---- On the host, through the calls the engine makes ----

class MemoryOnHost : public ::testing::Test {
 protected:
  void SetUp() override { posix::ResetHost(); }
  void TearDown() override {
    for (HANDLE handle : handles_) CloseHandle(handle);
    posix::ResetHost();
  }
  // Keeps only handles that opened, since a refused open is one of the cases. After a failing
  // CreateFileW no other call is made before the return, so the caller can still read
  // GetLastError.
  HANDLE Open(const wchar_t* path, DWORD access, DWORD flags) {
    HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) handles_.push_back(handle);
    return handle;
  }
  std::vector<HANDLE> handles_;
};

TEST_F(MemoryOnHost, AMountedFixtureAnswersTheEnginesCalls) {
  // The small chunk and batch force the loops below to take several answers. The used range and
  // $Mft together fill clusters 0 to 31.
  auto volume = testsupport::MountMemory(L'C',
                                         "volume clusters=1000\n"
                                         "bitmap chunk=64\n"
                                         "retrieval batch=2\n"
                                         "used 0-15\n"
                                         "meta $Mft extents=16+16 size=65536\n"
                                         "file \\a.txt extents=100+5,virtual:3,200+5,300+1\n"
                                         "file \\locked open-error=ERROR_SHARING_VIOLATION\n");
  ASSERT_TRUE(volume);

  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(L"C:\\*", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstFileW already delivers the first entry, so the list starts with it and the loop adds
  // the rest.
  std::vector<std::wstring> names{found.cFileName};
  while (FindNextFileW(find, &found)) names.push_back(found.cFileName);
  FindClose(find);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a.txt", L"locked"}));  // the metafile is not listed

  EXPECT_NE(Open(L"C:\\$Mft", FILE_READ_ATTRIBUTES, FILE_FLAG_NO_BUFFERING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open(L"C:\\locked", FILE_READ_ATTRIBUTES, FILE_FLAG_NO_BUFFERING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  // The bitmap in 64-cluster answers, each but the last saying there is more.
  HANDLE device = Open(L"\\\\.\\C:", GENERIC_READ, 0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // Has room for 32,768 clusters, far more than the volume has, so the answers are cut by the
  // chunk and not by the buffer.
  std::vector<uint8_t> answer(16 + 4096);
  std::string walked;
  int more = 0;
  for (uint64_t lcn = 0; lcn < 1000;) {
    STARTING_LCN_INPUT_BUFFER in{};
    in.StartingLcn.QuadPart = static_cast<LONGLONG>(lcn);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, FSCTL_GET_VOLUME_BITMAP, &in, sizeof in, answer.data(),
                                    static_cast<DWORD>(answer.size()), &returned, nullptr);
    ASSERT_TRUE(ok || GetLastError() == ERROR_MORE_DATA) << GetLastError();
    more += ok ? 0 : 1;
    const uint64_t clusters = (returned - 16) * 8;
    for (uint64_t i = 0; i < clusters && lcn + i < 1000; i++)
      walked += ((answer[16 + i / 8] >> (i % 8)) & 1) ? '1' : '0';
    lcn += clusters;
    if (ok) break;
  }
  // 1000 / 64 gives 15 full answers with more to come and a last one of 40 clusters.
  EXPECT_EQ(more, 15);
  EXPECT_EQ(walked, BitmapText(*volume));
  EXPECT_EQ(walked.substr(0, 33), std::string(32, '1') + "0");

  // The runs in answers of two.
  HANDLE file = Open(L"C:\\a.txt", FILE_READ_ATTRIBUTES, FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::vector<std::pair<int64_t, int64_t>> runs;  // (NextVcn, Lcn)
  uint8_t pointers[1616];
  for (int64_t vcn = 0;;) {
    STARTING_VCN_INPUT_BUFFER in{};
    in.StartingVcn.QuadPart = vcn;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &in, sizeof in, pointers, sizeof pointers,
                                    &returned, nullptr);
    ASSERT_TRUE(ok || GetLastError() == ERROR_MORE_DATA);
    DWORD count;
    std::memcpy(&count, pointers, sizeof count);
    EXPECT_EQ(count, 2u);
    for (DWORD i = 0; i < count; i++) {
      int64_t pair[2];
      std::memcpy(pair, pointers + 16 + 16 * i, sizeof pair);
      runs.push_back({pair[0], pair[1]});
      // After the last pair vcn is the end of the last run, where the next request starts.
      vcn = pair[0];
    }
    if (ok) break;
  }
  EXPECT_EQ(runs, (std::vector<std::pair<int64_t, int64_t>>{{5, 100}, {8, -1}, {13, 200}, {14, 300}}));

  // A move through the volume handle lands in the provider, runs joined.
  MOVE_FILE_DATA move{};
  move.FileHandle = file;
  move.StartingVcn.QuadPart = 0;
  move.StartingLcn.QuadPart = 500;
  move.ClusterCount = 14;
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned, nullptr));
  // Clusters 505 to 509 come from the run at 200 and 510 from the one at 300; they now touch and
  // become one run of 6.
  EXPECT_EQ(volume->RunsText(L"a.txt"), "500+5,virtual:3,505+6");  // packed: the hole takes no room
  move.StartingLcn.QuadPart = 10;                                  // used clusters
  EXPECT_FALSE(DeviceIoControl(device, FSCTL_MOVE_FILE, &move, sizeof move, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  const testsupport::MemorySummary summary = testsupport::SummarizeMemory(*volume);
  EXPECT_EQ(summary.Files, 2u);
  EXPECT_EQ(summary.Directories, 0u);
  // The 5 + 6 clusters of a.txt count; the 16 of $Mft do not.
  EXPECT_EQ(summary.ItemClusters, 11u);
  EXPECT_EQ(summary.Fragmented, 0u);  // the runs on both sides of the hole follow each other
}

TEST_F(MemoryOnHost, MountsInAFolderOfAnEarlierDrive) {
  // C: comes first, as it holds the folder that the second volume is mounted in. The dir line
  // makes \mnt on the way.
  ASSERT_TRUE(testsupport::MountMemory(L'C', "volume clusters=100\ndir \\mnt\\data\n"));
  auto data = testsupport::MountMemoryFolder(L"C:\\mnt\\data\\", "volume clusters=50\nfile \\inner.bin extents=3+2\n");
  ASSERT_TRUE(data);
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\mnt\\data\\inner.bin", GetFileExInfoStandard, &attributes));
  // No size is given, so it follows from the extents: 2 clusters of the default 4096 bytes.
  EXPECT_EQ(attributes.nFileSizeLow, 8192u);
}

}  // namespace
