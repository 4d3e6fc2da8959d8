// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/disk_map.h"
#include "engine/item_tree.h"
#include "tests/engine/volume_builder.h"
#include "tests/support/engine_words.h"
#include "tests/support/recording_hooks.h"

namespace {

using enginetest::Directory;
using enginetest::File;
using enginetest::Hole;
using enginetest::Metafile;
using enginetest::With;

constexpr DWORD AllSpecial = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_OFFLINE |
                             FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_TEMPORARY |
                             FILE_ATTRIBUTE_HIDDEN;

// A system volume: some metafiles, a tree with every kind of item the walk meets, a junction and a
// folder on which another volume is mounted.
std::shared_ptr<posix::MemoryVolume> SystemVolume() {
  auto junction = Directory(L"junction", {{600, 1}});
  junction.Attributes = FILE_ATTRIBUTE_REPARSE_POINT;
  auto locked = File(L"locked.txt", {{470, 1}});
  locked.OpenError = ERROR_SHARING_VIOLATION;
  auto badmap = File(L"badmap.txt", {{480, 1}});
  badmap.ExtentsError = ERROR_IO_DEVICE;
  return enginetest::MakeVolume(
      10000, {
                 Metafile(L"$Mft", {{100, 16}}),
                 Metafile(L"$MftMirr", {{200, 2}}),
                 Metafile(L"$LogFile", {{210, 8}}),
                 Metafile(L"$Volume", {}, 0),
                 Metafile(L"$Bitmap", {{220, 4}}),
                 Metafile(L"$Extend\\$UsnJrnl", {{230, 3}}),
                 Directory(L"Windows", {{300, 2}}),
                 Directory(L"Windows\\System32", {{302, 1}}),
                 File(L"Windows\\System32\\kernel.dll", {{400, 10}}),
                 File(L"Windows\\notepad.exe", {{410, 3}}),
                 Directory(L"docs", {{303, 1}}),
                 File(L"docs\\split.txt", {{430, 3}, {420, 2}}),
                 File(L"docs\\empty.txt", {}, 0),
                 File(L"docs\\tiny.txt", {}, 100),
                 With(File(L"docs\\sparse.dat", {{440, 4}, {Hole, 8}, {444, 4}}), FILE_ATTRIBUTE_SPARSE_FILE),
                 Directory(L"Boot", {{304, 1}}),
                 File(L"Boot\\SAFEBOOT.FS", {{450, 5}}),
                 junction,
                 File(L"junction\\inside.bin", {{610, 2}}),
                 Directory(L"mnt"),
                 Directory(L"mnt\\data", {{620, 1}}),
                 locked,
                 badmap,
                 With(File(L"attrs.bin", {{490, 1}}), AllSpecial),
                 enginetest::WithShortName(Directory(L"Program Files", {{305, 1}}), L"PROGRA~1"),
                 File(L"Program Files\\app.exe", {{700, 2}}),
             });
}

class AnalysisTest : public enginetest::HostTest {
 protected:
  ~AnalysisTest() override {
    FreeItemTree(state_.ItemsByLcn);
    delete[] state_.MountPoint;
    if (state_.VolumeDeviceHandle) CloseHandle(state_.VolumeDeviceHandle);
  }

  void MountSystem() {
    Mount(L'C', SystemVolume());
    auto data = enginetest::MakeVolume(1000, {File(L"deep.txt", {{10, 4}})});
    ASSERT_EQ(posix::AddMountFolder(L"C:\\mnt\\data\\", DRIVE_FIXED, false, data), 0u);
  }

  void Scan(const wchar_t* mountPoint, const wchar_t* path, uint64_t totalClusters = 10000) {
    const size_t length = std::wcslen(mountPoint);
    state_.MountPoint = new wchar_t[length + 1];
    std::wmemcpy(state_.MountPoint, mountPoint, length + 1);
    state_.TotalClusters = totalClusters;
    state_.SpeedPercent = 100;
    DebugLevel.store(4);
    RunState.store(RunStateRunning);
    ScanVolume(&state_, path);
  }

  // The walked items as ReportAnalysis saw them, in order; the closing call without an item as "-".
  std::vector<std::wstring> Analysed() const {
    std::vector<std::wstring> paths;
    for (const auto& analysis : hooks_.Analyses) paths.push_back(analysis.HasItem ? analysis.ItemPath : L"-");
    return paths;
  }

  // The items whose extents were asked for, in order.
  std::vector<std::string> Read() const {
    std::vector<std::string> paths;
    const std::string prefix = "Getting cluster bitmap: ";
    for (const std::string& text : hooks_.MessageTexts(4)) {
      if (text.rfind(prefix, 0) == 0) paths.push_back(text.substr(prefix.size()));
    }
    return paths;
  }

  std::vector<std::wstring> Tree() const {
    std::vector<std::wstring> paths;
    for (ItemRecord* item = MinItem(state_.ItemsByLcn); item; item = NextItem(item)) paths.push_back(item->Path);
    return paths;
  }

  ItemRecord* InTree(const std::wstring& path) const {
    for (ItemRecord* item = MinItem(state_.ItemsByLcn); item; item = NextItem(item)) {
      if (path == item->Path) return item;
    }
    return nullptr;
  }

  // Messages about an item, in order.
  std::vector<std::string> AboutItem(const std::wstring& path) const {
    std::vector<std::string> texts;
    for (const auto& message : hooks_.Messages) {
      if (message.HasItem && message.ItemPath == path) texts.push_back(message.Text);
    }
    return texts;
  }

  testsupport::EngineWords words_{0};
  testsupport::RecordingHooks hooks_;
  DefragState state_{};
};

const std::vector<std::wstring> WholeWalk = {
    L"C:\\Windows\\System32\\kernel.dll",
    L"C:\\Windows\\System32",
    L"C:\\Windows\\notepad.exe",
    L"C:\\Windows",
    L"C:\\docs\\split.txt",
    L"C:\\docs\\empty.txt",
    L"C:\\docs\\tiny.txt",
    L"C:\\docs\\sparse.dat",
    L"C:\\docs",
    L"C:\\Boot\\SAFEBOOT.FS",
    L"C:\\Boot",
    L"C:\\mnt",
    L"C:\\attrs.bin",
    L"C:\\Program Files\\app.exe",
    L"C:\\Program Files",
    L"-",
};

// The paths keep the drive letter as the item named it.
std::vector<std::wstring> OnDrive(std::vector<std::wstring> paths, wchar_t letter) {
  for (std::wstring& path : paths) {
    if (path.size() > 1 && path[1] == L':') path[0] = letter;
  }
  return paths;
}

const std::vector<std::string> MetafilesRead = {
    "C:\\$Mft", "C:\\$MftMirr", "C:\\$LogFile", "C:\\$Volume", "C:\\$Bitmap", "C:\\$Extend\\$UsnJrnl",
};

TEST_F(AnalysisTest, WalksWhatThePathSelects) {
  struct Case {
    const wchar_t* path;
    bool metafiles;
    std::vector<std::wstring> walked;
  };
  const Case cases[] = {
      {L"C:", true, WholeWalk},
      {L"C:\\", true, WholeWalk},
      {L"c:\\", true, OnDrive(WholeWalk, L'c')},  // the mount point compares without regard to case
      {L"C:\\Windows",
       false,
       {L"C:\\Windows\\System32\\kernel.dll", L"C:\\Windows\\System32", L"C:\\Windows\\notepad.exe", L"C:\\Windows",
        L"-"}},
      {L"C:\\Windows\\",
       false,
       {L"C:\\Windows\\System32\\kernel.dll", L"C:\\Windows\\System32", L"C:\\Windows\\notepad.exe", L"-"}},
      {L"C:\\docs\\*.txt", false, {L"C:\\docs\\split.txt", L"C:\\docs\\empty.txt", L"C:\\docs\\tiny.txt", L"-"}},
      {L"C:\\docs\\split.txt", false, {L"C:\\docs\\split.txt", L"-"}},
      {L"C:\\nothing\\here", false, {L"-"}},
      // Found by its short name, the directory is recorded by its long one.
      {L"C:\\PROGRA~1", false, {L"C:\\Program Files\\app.exe", L"C:\\Program Files", L"-"}},
      {L"C:\\junction", false, {L"-"}},  // named itself, a junction is still not entered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    posix::ResetHost();
    MountSystem();
    hooks_.Clear();
    FreeItemTree(state_.ItemsByLcn);
    delete[] state_.MountPoint;
    state_ = DefragState{};
    Scan(L"C:", c.path);
    EXPECT_EQ(Analysed(), c.walked);
    const std::vector<std::string> read = Read();
    const bool metafilesFirst =
        read.size() >= MetafilesRead.size() && std::equal(MetafilesRead.begin(), MetafilesRead.end(), read.begin());
    EXPECT_EQ(metafilesFirst, c.metafiles);
    EXPECT_EQ(hooks_.HasMessage("Getting cluster bitmap: C:\\$Mft", 4), c.metafiles);
  }
}

// A file in a FAT root named like a metafile is found by the metafile scan and then listed by the
// walk: it enters the tree once. The object-id file is looked for under its real name.
TEST_F(AnalysisTest, AnItemNamedLikeAMetafileIsAddedOnce) {
  Mount(L'C', enginetest::MakeVolume(10000, {
                                                File(L"$Boot", {{800, 2}}),
                                                File(L"a.bin", {{810, 1}}),
                                                Metafile(L"$Extend\\$ObjId", {{900, 1}}),
                                                Metafile(L"$Extended\\$ObjId", {{910, 1}}),
                                            }));
  Scan(L"C:", L"C:");
  EXPECT_EQ(Tree(),
            (std::vector<std::wstring>{L"C:\\$Boot", L"C:\\a.bin", L"C:\\$Extend\\$ObjId", L"C:\\$Extended\\$ObjId"}));
  EXPECT_EQ(state_.FilesAnalyzed, 4u);
  EXPECT_EQ(state_.ClustersAnalyzed, 5u);
  EXPECT_EQ(Analysed(), (std::vector<std::wstring>{L"C:\\a.bin", L"-"}));
}

TEST_F(AnalysisTest, CountsEveryItemReadAndKeepsThoseWithClusters) {
  MountSystem();
  state_.FreeClusterCount = 9000;
  Scan(L"C:", L"C:");
  // Six metafiles and thirteen walked items were read; empty ones are counted but not kept.
  EXPECT_EQ(state_.FilesAnalyzed, 21u);
  EXPECT_EQ(state_.DirectoriesAnalyzed, 6u);  // Windows, System32, docs, Boot, mnt, Program Files; not the junction
  const uint64_t clusters = 16 + 2 + 8 + 0 + 4 + 3 + (10 + 1 + 3 + 2) + (5 + 8 + 1) + (5 + 1) + 0 + 1 + (2 + 1);
  EXPECT_EQ(state_.ClustersAnalyzed, clusters);
  EXPECT_EQ(state_.StepWorkDone, clusters);
  EXPECT_EQ(state_.StepWorkTotal, 1000u);
  // Only split.txt lies in two pieces; the sparse file's hole lies between adjacent runs.
  EXPECT_EQ(state_.FragmentedItems, 1u);
  EXPECT_EQ(state_.FragmentedClusters, 5u);
  EXPECT_EQ(state_.FragmentedBytes, 5u * 4096);
  // tiny.txt's 100 bytes count although it has no clusters.
  EXPECT_EQ(state_.BytesAnalyzed % 4096, 100u);

  EXPECT_EQ(Tree(), (std::vector<std::wstring>{
                        L"C:\\$Volume",  // a metafile without clusters enters, with key 0
                        L"C:\\$Mft",
                        L"C:\\$MftMirr",
                        L"C:\\$LogFile",
                        L"C:\\$Bitmap",
                        L"C:\\$Extend\\$UsnJrnl",
                        L"C:\\Windows",
                        L"C:\\Windows\\System32",
                        L"C:\\docs",
                        L"C:\\Boot",
                        L"C:\\Program Files",
                        L"C:\\Windows\\System32\\kernel.dll",
                        L"C:\\Windows\\notepad.exe",
                        L"C:\\docs\\split.txt",
                        L"C:\\docs\\sparse.dat",
                        L"C:\\Boot\\SAFEBOOT.FS",
                        L"C:\\attrs.bin",
                        L"C:\\Program Files\\app.exe",
                    }));
  const std::vector<std::wstring> directories = {L"C:\\Windows", L"C:\\Windows\\System32", L"C:\\docs", L"C:\\Boot",
                                                 L"C:\\Program Files"};
  for (ItemRecord* item = MinItem(state_.ItemsByLcn); item; item = NextItem(item)) {
    const std::wstring path = item->Path;
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_EQ(item->Unmovable, path == L"C:\\Boot\\SAFEBOOT.FS" ? 1 : 0);
    EXPECT_EQ(item->IsDirectory, std::find(directories.begin(), directories.end(), path) != directories.end());
  }
  // A metafile's size comes from the attribute query of its path.
  ASSERT_NE(InTree(L"C:\\$Mft"), nullptr);
  EXPECT_EQ(InTree(L"C:\\$Mft")->SizeInBytes, 16u * 4096);
  ItemRecord* sparse = InTree(L"C:\\docs\\sparse.dat");
  ASSERT_NE(sparse, nullptr);
  EXPECT_EQ(sparse->SizeInClusters, 8u);
  EXPECT_EQ(sparse->SizeInBytes, 8u * 4096);

  // The counters as the front end saw them: after each walked item, and once more at the end.
  ASSERT_EQ(hooks_.Analyses.size(), WholeWalk.size());
  EXPECT_EQ(hooks_.Analyses[0].FilesAnalyzed, 7u);        // six metafiles, then kernel.dll
  EXPECT_EQ(hooks_.Analyses[0].DirectoriesAnalyzed, 2u);  // Windows and System32 were entered first
  EXPECT_EQ(hooks_.Analyses[0].ClustersAnalyzed, 33u + 10);
  EXPECT_EQ(hooks_.Analyses.back().FilesAnalyzed, 21u);
  EXPECT_EQ(hooks_.Analyses.back().ClustersAnalyzed, clusters);

  // FreeSpaceTop: directories 2 + 1 + 1 + 1 + 1 clusters, plus a hundredth of the volume.
  EXPECT_EQ(state_.FreeSpaceTop, 106u);
  EXPECT_TRUE(hooks_.HasMessage("FreeSpaceTop=106", 2));
}

TEST_F(AnalysisTest, ReportsTheItemsThatCannotBeReadAndSkipsWhatLiesBehindJunctionsAndMounts) {
  MountSystem();
  Scan(L"C:", L"C:");
  const std::vector<std::string> texts = hooks_.MessageTexts(6);
  auto starting = [&](const std::string& prefix, int level) {
    for (const auto& message : hooks_.Messages) {
      if (message.Level == level && !message.HasItem && message.Text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(starting("Could not open 'C:\\locked.txt': [32] ", 4));
  EXPECT_TRUE(starting("Cannot process clustermap of 'C:\\badmap.txt': [1117] ", 3));
  EXPECT_TRUE(starting("Could not open 'C:\\$AttrDef': [2] ", 4));  // a metafile the volume lacks
  EXPECT_TRUE(starting("Could not open 'C:\\$Extended\\$UsnJrnl': ", 4));
  EXPECT_EQ(InTree(L"C:\\locked.txt"), nullptr);
  EXPECT_EQ(InTree(L"C:\\badmap.txt"), nullptr);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("junction"), std::string::npos) << text;
    EXPECT_EQ(text.find("data"), std::string::npos) << text;
    EXPECT_EQ(text.find("deep.txt"), std::string::npos) << text;
  }
  EXPECT_TRUE(hooks_.HasMessage("Analyzing: C:\\*", 3));
  EXPECT_TRUE(hooks_.HasMessage("Analyzing: C:\\mnt\\*", 3));
}

TEST_F(AnalysisTest, DescribesEachKeptItemAtLevelFour) {
  MountSystem();
  Scan(L"C:", L"C:");
  EXPECT_EQ(AboutItem(L"C:\\attrs.bin"), (std::vector<std::string>{
                                             "1 clusters at 490, 4096 bytes",
                                             "Special file attribute: Compressed",
                                             "Special file attribute: Encrypted",
                                             "Special file attribute: Offline",
                                             "Special file attribute: Read-only",
                                             "Special file attribute: Sparse-file",
                                             "Special file attribute: Temporary",
                                         }));
  EXPECT_EQ(AboutItem(L"C:\\docs\\split.txt"), std::vector<std::string>{"5 clusters at 430, 20480 bytes"});
  EXPECT_TRUE(AboutItem(L"C:\\docs\\empty.txt").empty());  // dropped before the description
  EXPECT_TRUE(AboutItem(L"C:\\$Mft").empty());             // metafiles are not described

  // At level 3 none of it is even formatted.
  hooks_.Clear();
  FreeItemTree(state_.ItemsByLcn);
  state_.ItemsByLcn = nullptr;
  DebugLevel.store(3);
  RunState.store(RunStateRunning);
  ScanVolume(&state_, L"C:\\docs");
  for (const auto& message : hooks_.Messages) EXPECT_LE(message.Level, 3) << message.Text;
}

TEST_F(AnalysisTest, OnlyTheMatchingFilesOfAMaskButMatchingDirectoriesWhole) {
  Mount(L'F', enginetest::MakeVolume(100, {
                                              File(L"a.log", {{10, 1}}),
                                              File(L"b.txt", {{11, 1}}),
                                              Directory(L"old.log", {{12, 1}}),
                                              File(L"old.log\\x.txt", {{13, 1}}),
                                              File(L"old.log\\y.log", {{14, 1}}),
                                              Directory(L"sub", {{15, 1}}),
                                              File(L"sub\\c.log", {{16, 1}}),
                                              File(L"A.LOG.bak", {{17, 1}}),
                                          }));
  Scan(L"F:", L"F:\\*.log", 100);
  EXPECT_EQ(Analysed(), (std::vector<std::wstring>{L"F:\\a.log", L"F:\\old.log\\x.txt", L"F:\\old.log\\y.log",
                                                   L"F:\\old.log", L"-"}));
  EXPECT_EQ(state_.DirectoriesAnalyzed, 1u);
}

TEST_F(AnalysisTest, ADirectoryWhoseExtentsFailIsCountedButNotKept) {
  auto bad = Directory(L"bad", {{20, 2}});
  bad.ExtentsError = ERROR_IO_DEVICE;
  Mount(L'G', enginetest::MakeVolume(100, {bad, File(L"bad\\f.txt", {{5, 1}})}));
  Scan(L"G:", L"G:\\", 100);
  EXPECT_EQ(state_.DirectoriesAnalyzed, 1u);
  EXPECT_EQ(state_.FilesAnalyzed, 1u);  // f.txt; the directory's own read failed
  EXPECT_EQ(Tree(), std::vector<std::wstring>{L"G:\\bad\\f.txt"});
}

TEST_F(AnalysisTest, FreeSpaceTopStepsOverTheZonesBelowIt) {
  auto unmovable = Directory(L"x\\safeboot.fs", {{4000, 50}});
  struct Case {
    const char* name;
    ExcludeZone zones[3];
    uint64_t top;
  };
  const Case cases[] = {
      {"the MFT and its zone lie below, the mirror above", {{1200, 1300}, {1300, 2000}, {50000, 50100}}, 2300},
      {"no zones", {{0, 0}, {0, 0}, {0, 0}}, 1500},
      {"a zone that starts at the boundary counts", {{1500, 1600}, {0, 0}, {0, 0}}, 1600},
      {"a zone just above does not", {{1501, 1600}, {0, 0}, {0, 0}}, 1500},
      {"each zone is judged against the figure so far", {{2000, 2100}, {1400, 1500}, {1590, 1600}}, 1610},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posix::ResetHost();
    // Movable directories of 500 clusters in all; the unmovable one does not count.
    Mount(L'C', enginetest::MakeVolume(100000, {Directory(L"a", {{3000, 200}}), Directory(L"b", {{3200, 300}}),
                                                unmovable, File(L"f.bin", {{5000, 700}})}));
    FreeItemTree(state_.ItemsByLcn);
    delete[] state_.MountPoint;
    state_ = DefragState{};
    std::copy(std::begin(c.zones), std::end(c.zones), state_.Excludes);
    hooks_.Clear();
    Scan(L"C:", L"C:\\", 100000);
    EXPECT_EQ(state_.FreeSpaceTop, c.top);
    EXPECT_TRUE(hooks_.HasMessage("FreeSpaceTop=" + std::to_string(c.top), 2));
  }
}

TEST_F(AnalysisTest, PaintsEachWalkedItemBeforeItEntersTheTree) {
  MountSystem();
  Scan(L"C:", L"C:");
  struct Expected {
    uint64_t first, end;
    int32_t color;
  };
  // The unmovable file is painted with Unmovable still 0; split.txt as fragmented; metafiles too.
  const Expected expected[] = {{100, 116, MapContiguous}, {450, 455, MapContiguous}, {430, 433, MapFragmented},
                               {420, 422, MapFragmented}, {440, 444, MapContiguous}, {444, 448, MapContiguous}};
  for (const Expected& e : expected) {
    bool found = false;
    for (const auto& paint : hooks_.Paints) {
      found = found || (paint.First == e.first && paint.End == e.end && paint.Color == e.color);
    }
    EXPECT_TRUE(found) << e.first << "-" << e.end << " colour " << e.color;
  }
  // Nothing of the junction or of empty items.
  for (const auto& paint : hooks_.Paints) EXPECT_FALSE(paint.First >= 600 && paint.First < 621) << paint.First;
}

TEST_F(AnalysisTest, ALostMapIsRedrawnAtTheNextWalkedItem) {
  MountSystem();
  state_.VolumeDeviceHandle =
      CreateFileW(L"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(state_.VolumeDeviceHandle, INVALID_HANDLE_VALUE);
  MapRedrawNeeded.store(1);
  Scan(L"C:", L"C:");
  EXPECT_EQ(MapRedrawNeeded.load(), 0);
  // One redraw, at kernel.dll, the first walked item with clusters: it wipes the map, repaints the
  // metafiles already in the tree, and kernel.dll itself is not painted then.
  ASSERT_EQ(hooks_.Headlines, std::vector<std::string>{"<none>"});
  auto painted = [&](uint64_t first, uint64_t end) {
    for (const auto& paint : hooks_.Paints) {
      if (paint.First == first && paint.End == end && paint.Color == MapContiguous) return true;
    }
    return false;
  };
  EXPECT_TRUE(painted(100, 116));  // $Mft, by the redraw
  EXPECT_FALSE(painted(400, 410));
  EXPECT_TRUE(painted(410, 413));  // notepad.exe, the next item, painted on its own
}

// A clock that moves one millisecond at every reading and never really sleeps.
int64_t Readings = 0;
int64_t TickingNow() { return 1'000'000 + ++Readings; }
void NoSleep(uint32_t) {}
const EngineClock TickingClock = {TickingNow, NoSleep};

TEST_F(AnalysisTest, ThrottlesOncePerEntryButNotForTheSkippedOnes) {
  MountSystem();
  SetEngineClock(&TickingClock);
  for (int32_t speed : {100, 50}) {
    SCOPED_TRACE(speed);
    FreeItemTree(state_.ItemsByLcn);
    delete[] state_.MountPoint;
    state_ = DefragState{};
    state_.VolumeStartMs = state_.ThrottleMarkMs = TickingNow();
    const int64_t before = Readings;
    const size_t length = 2;
    state_.MountPoint = new wchar_t[length + 1]{L'C', L':', 0};
    state_.TotalClusters = 10000;
    state_.SpeedPercent = speed;
    RunState.store(RunStateRunning);
    ScanVolume(&state_, L"C:\\");
    // Two readings per throttle step: 8 entries of the root (not the junction), 2 in Windows, 1 in
    // System32, 4 in docs, 1 in Boot, 1 in Program Files and none in mnt, whose only entry is a mount
    // folder.
    EXPECT_EQ(Readings - before, speed == 100 ? 0 : 2 * 17);
  }
  SetEngineClock(nullptr);
}

// Asks for a stop while a given item's extents are read.
const char* StopAt = nullptr;
void StopWhenRead(int32_t, const char* text) {
  if (StopAt && std::strstr(text, StopAt)) RunState.store(RunStateStopRequested);
}

TEST_F(AnalysisTest, AStopEndsTheWalkAfterTheEntryInHand) {
  MountSystem();
  StopAt = "Getting cluster bitmap: C:\\docs\\empty.txt";
  hooks_.OnMessage = StopWhenRead;
  Scan(L"C:", L"C:");
  StopAt = nullptr;
  // docs\ ends after empty.txt; docs itself is the root's entry in hand and is still read.
  EXPECT_EQ(Analysed(), (std::vector<std::wstring>{L"C:\\Windows\\System32\\kernel.dll", L"C:\\Windows\\System32",
                                                   L"C:\\Windows\\notepad.exe", L"C:\\Windows", L"C:\\docs\\split.txt",
                                                   L"C:\\docs\\empty.txt", L"C:\\docs", L"-"}));
  EXPECT_EQ(state_.FreeSpaceTop, 2u + 1 + 1 + 100);
  EXPECT_TRUE(hooks_.HasMessage("FreeSpaceTop=104", 2));
}

}  // namespace
