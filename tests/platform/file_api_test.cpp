// SPDX-License-Identifier: GPL-2.0-or-later
// Files on host volumes: find-file patterns as Windows matches them, opening volumes and items with
// their access and flags, and the attribute query.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/drives.h"
#include "platform/win_api.h"
#include "tests/support/memory_host.h"

namespace {

// The listing tests expect names in the order of these lines, so moving a line changes their
// results. An extent is a first cluster and a count. A file without size= takes the size of its
// clusters: 22+1 gives 4096 bytes and 60+2 gives 8192, which the attribute test relies on.
const char* const Fixture =
    "volume clusters=2000\n"
    "dir \\d\n"
    "file \\d\\readme extents=10+1\n"
    "file \\d\\a extents=11+1\n"
    "file \\d\\ab extents=12+1\n"
    "file \\d\\notes.txt extents=13+2 size=5000 attr=readonly,archive written=2024-01-02T03:04:05Z\n"
    "file \\d\\Report.Final.TXT extents=20+1\n"
    "file \\d\\archive.tar.gz extents=21+1\n"
    "file \"\\d\\Long File Name.html\" short=LONGFI~1.HTM extents=22+1\n"
    "dir \\d\\subdir\n"
    "file \\locked open-error=ERROR_SHARING_VIOLATION extents=30+1\n"
    "meta $Mft extents=40+10 size=40960\n"
    "meta $Extend\\$UsnJrnl extents=60+2\n"
    "dir \\mnt\n";

// Rebuilds the same small machine for each test: C: with the fixture, D: as a drive without a
// volume, and a read-only volume mounted below C:\mnt.
class FileApiTest : public testing::Test {
 protected:
  void SetUp() override {
    posix::ResetHost();
    volume_ = testsupport::MountMemory(L'C', Fixture);
    ASSERT_TRUE(volume_);
    // The null volume makes D: exist but be empty, which is what the ERROR_NOT_READY rows need, as
    // opposed to Q:, which does not exist at all.
    ASSERT_EQ(posix::AddDrive(L'D', DRIVE_CDROM, false, nullptr), 0u);
    // The fixture declares only \mnt; the ro entry that listings show there comes from this mount.
    ASSERT_TRUE(testsupport::MountMemoryFolder(L"C:\\mnt\\ro\\", "volume clusters=64 read-only\n"));
  }
  void TearDown() override { posix::ResetHost(); }

  // The names FindFirstFileW/FindNextFileW give for a pattern, or "error N".
  static std::vector<std::wstring> Find(const std::wstring& pattern) {
    // An error is returned as the only name, for example "error 2", so that tables can compare
    // hits and failures with a single list.
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return {L"error " + std::to_wstring(GetLastError())};
    std::vector<std::wstring> names;
    // The first call has already delivered an entry, so the name is stored before the next one is
    // asked for; a while loop would lose it.
    do names.push_back(found.cFileName);
    while (FindNextFileW(find, &found));
    // The last error must be read before another call can change it. It separates a listing that
    // ran to its end from one that broke off, and the repeated call then checks that a finished
    // search stays finished.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_FALSE(FindNextFileW(find, &found));
    EXPECT_TRUE(FindClose(find));
    return names;
  }

  std::shared_ptr<posix::MemoryVolume> volume_;
};

using Names = std::vector<std::wstring>;

// Compares whole lists, so both the set of matches and their order count. The names were chosen to
// have no dot, one dot, several dots, and a separate short name.
TEST_F(FileApiTest, MatchesPatternsAsWindowsDoesOnLongAndShortNames) {
  const Names everything = {L".",
                            L"..",
                            L"readme",
                            L"a",
                            L"ab",
                            L"notes.txt",
                            L"Report.Final.TXT",
                            L"archive.tar.gz",
                            L"Long File Name.html",
                            L"subdir"};
  struct Case {
    const wchar_t* pattern;
    Names names;
  };
  const Case cases[] = {
      {L"*", everything},
      {L"*.*", everything},  // also the names without a dot
      {L"*.", {L".", L"..", L"readme", L"a", L"ab", L"subdir"}},
      {L"a?", {L"a", L"ab"}},  // '?' also matches nothing at the end of a name
      {L"?", {L"a"}},
      {L"???", {L"a", L"ab"}},
      {L"*.txt", {L"notes.txt", L"Report.Final.TXT"}},
      {L"*.TXT", {L"notes.txt", L"Report.Final.TXT"}},
      {L"report.*", {L"Report.Final.TXT"}},
      {L"*.final.*", {L"Report.Final.TXT"}},
      {L"*.gz", {L"archive.tar.gz"}},
      {L"*.tar", {L"error 2"}},
      {L"n*s.t?t", {L"notes.txt"}},
      {L"NOTES.TXT", {L"notes.txt"}},
      {L"LONGFI~1.HTM", {L"Long File Name.html"}},  // the short name
      {L"longfi*", {L"Long File Name.html"}},
      {L"*.htm", {L"Long File Name.html"}},  // through its short name, as on Windows
      {L"long file name.html", {L"Long File Name.html"}},
      {L"no?such", {L"error 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.pattern)));
    EXPECT_EQ(Find(std::wstring(L"C:\\d\\") + c.pattern), c.names);
  }
  // The root lists no "." and "..", in the volume's order; mount folders are in it.
  EXPECT_EQ(Find(L"C:\\*.*"), (Names{L"d", L"locked", L"mnt"}));
  // \mnt is an ordinary directory on C:, so unlike a root it lists "." and ".."; ro is the mounted
  // folder.
  EXPECT_EQ(Find(L"C:\\mnt\\*"), (Names{L".", L"..", L"ro"}));
  // A drive letter followed directly by a pattern searches the root, giving the same list as
  // C:\*.* above.
  EXPECT_EQ(Find(L"C:*"), (Names{L"d", L"locked", L"mnt"}));
  EXPECT_EQ(Find(L"C:/d/subdir/*"), (Names{L".", L".."}));
}

// The error depends on which part of the path fails: a last part without a match is
// ERROR_FILE_NOT_FOUND, while a parent that does not exist, or is a file, is ERROR_PATH_NOT_FOUND.
TEST_F(FileApiTest, FindReportsWhyNothingWasFound) {
  struct Case {
    const wchar_t* pattern;
    DWORD error;
  };
  const Case cases[] = {
      {L"C:\\", ERROR_FILE_NOT_FOUND},  // a root names no entry
      {L"C:", ERROR_FILE_NOT_FOUND},
      {L"C:\\d\\", ERROR_FILE_NOT_FOUND},
      {L"C:\\d\\zzz*", ERROR_FILE_NOT_FOUND},
      {L"C:\\none\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\d\\notes.txt\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\d*\\*", ERROR_INVALID_NAME},  // wildcards only in the last part
      {L"C:\\d\\a|b", ERROR_INVALID_NAME},
      {L"D:\\*", ERROR_NOT_READY},
      {L"Q:\\*", ERROR_PATH_NOT_FOUND},
      {L"", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.pattern)));
    EXPECT_EQ(Find(c.pattern), (Names{L"error " + std::to_wstring(c.error)}));
  }
  WIN32_FIND_DATAW found;
  // An arbitrary value that no search returned must be refused with an error, not followed as a
  // pointer.
  EXPECT_FALSE(FindNextFileW(reinterpret_cast<HANDLE>(0x12345), &found));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

// Checks the remaining fields of the find data on three entries: a file with explicit attributes,
// one with a short name, and a directory.
TEST_F(FileApiTest, FindDataCarriesSizeAttributesTimesAndTheShortName) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(L"C:\\d\\notes.txt", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // The search can be closed before the checks, since the result lies in the caller's own
  // structure.
  FindClose(find);
  EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(found.nFileSizeLow, 5000u);
  EXPECT_EQ(found.nFileSizeHigh, 0u);
  const uint64_t written = (uint64_t{found.ftLastWriteTime.dwHighDateTime} << 32) | found.ftLastWriteTime.dwLowDateTime;
  // The time counts 100 ns steps since 1601. 2024-01-02T03:04:05Z is 1704164645 seconds after
  // 1970; adding the 11644473600 seconds between the two epochs gives 13348638245, and times ten
  // million gives this value.
  EXPECT_EQ(written, 133486382450000000ull);
  // The fixture gives notes.txt no short name, so the alternate name stays empty and does not
  // repeat the long one.
  EXPECT_STREQ(found.cAlternateFileName, L"");

  find = FindFirstFileW(L"C:\\d\\*.htm", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_STREQ(found.cFileName, L"Long File Name.html");
  EXPECT_STREQ(found.cAlternateFileName, L"LONGFI~1.HTM");
  // The fixture line has no attr=, and a file without attributes reports FILE_ATTRIBUTE_NORMAL
  // instead of 0.
  EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);

  find = FindFirstFileW(L"C:\\d\\subdir", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_TRUE(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// One table covers volumes, files, directories and metafiles, because CreateFileW tells them apart
// by the form of the name and by the flags. An error of 0 in a row means that the open must
// succeed.
TEST_F(FileApiTest, OpensVolumesAndItemsWithTheAccessAndFlagsWindowsRequires) {
  wchar_t guid[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", guid, 64));
  // The trailing backslash decides the meaning: the GUID name with it is the root directory, and
  // without it the volume itself. Both forms are opened below.
  std::wstring device = guid;
  device.pop_back();
  constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  constexpr DWORD ShareRw = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Case {
    std::wstring name;
    DWORD access, share, creation, flags;
    DWORD error;
  };
  // A parent that does not exist gives ERROR_PATH_NOT_FOUND, an absent last part
  // ERROR_FILE_NOT_FOUND. Rows with creation modes other than OPEN_EXISTING must all fail, and the
  // sharing row differs from the successful one above it only by the absent FILE_SHARE_WRITE.
  const Case cases[] = {
      // Volumes: the GUID name without its backslash, or \\.\C:; the file system shares it.
      {device, GENERIC_READ, ShareRw, OPEN_EXISTING, 0, 0},
      {L"\\\\.\\C:", GENERIC_READ, ShareRw, OPEN_EXISTING, 0, 0},
      {L"\\\\?\\c:", GENERIC_READ, ShareRw, OPEN_EXISTING, 0, 0},
      {L"\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, ERROR_SHARING_VIOLATION},
      {L"\\\\.\\D:", GENERIC_READ, ShareRw, OPEN_EXISTING, 0, ERROR_NOT_READY},
      {L"\\\\.\\Q:", GENERIC_READ, ShareRw, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
      {L"\\\\.\\PhysicalDrive0", GENERIC_READ, ShareRw, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
      {L"\\\\.\\C:", GENERIC_READ, ShareRw, CREATE_ALWAYS, 0, ERROR_ACCESS_DENIED},
      // Files: attribute access without buffering; directories: read with backup semantics.
      {L"C:\\d\\notes.txt", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, 0},
      {L"C:\\d\\subdir", GENERIC_READ, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},
      {L"C:\\d\\subdir\\", GENERIC_READ, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},
      {guid, GENERIC_READ, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},  // the root directory
      {L"C:\\mnt\\ro", GENERIC_READ, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, 0},
      {L"C:\\d\\subdir", GENERIC_READ, ShareAll, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {L"C:\\d\\notes.txt", GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {L"C:\\d\\notes.txt", FILE_READ_ATTRIBUTES, ShareAll, CREATE_NEW, 0, ERROR_FILE_EXISTS},
      {L"C:\\d\\notes.txt", FILE_READ_ATTRIBUTES, ShareAll, TRUNCATE_EXISTING, 0, ERROR_ACCESS_DENIED},
      {L"C:\\d\\new.txt", FILE_READ_ATTRIBUTES, ShareAll, CREATE_ALWAYS, 0, ERROR_ACCESS_DENIED},
      {L"C:\\d\\notes.txt\\", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
      {L"C:\\d\\missing.txt", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
      {L"C:\\none\\missing.txt", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {L"C:\\d\\*.txt", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
      {L"C:\\locked", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, 0, ERROR_SHARING_VIOLATION},
      {L"D:\\x", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, 0, ERROR_NOT_READY},
      {L"C:\\mnt\\ro\\x", GENERIC_WRITE, ShareAll, OPEN_ALWAYS, 0, ERROR_ACCESS_DENIED},
      // Metafiles open by name, though no listing shows them.
      {L"C:\\$Mft", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, 0},
      {L"C:\\$EXTEND\\$UsnJrnl", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, 0},
      {L"C:\\$Boot", FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Several rows share a name and differ only in access or creation, so the name alone would not
    // identify a failing row.
    SCOPED_TRACE(testing::PrintToString(c.name) + " access " + std::to_string(c.access) + " creation " +
                 std::to_string(c.creation));
    // Plants a value that no row expects, so an error left over from the previous row cannot pass
    // for the one this call should set.
    SetLastError(12345);
    HANDLE handle = CreateFileW(c.name.c_str(), c.access, c.share, nullptr, c.creation, c.flags, nullptr);
    if (c.error == 0) {
      EXPECT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
      EXPECT_TRUE(CloseHandle(handle));
    } else {
      EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_EQ(Find(L"C:\\*.*"), (Names{L"d", L"locked", L"mnt"}));  // nothing was created
}

// A name that starts with a slash and has no drive letter goes to the host's own file system
// instead of the mounted volumes.
TEST_F(FileApiTest, NamesWithoutADriveAreFilesOfTheHost) {
  char pattern[] = "/tmp/vantrelo-host-XXXXXX";
  // mkstemp replaces the X characters in the array itself, so pattern holds the real file name
  // afterwards and must be a writable array.
  const int descriptor = mkstemp(pattern);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(write(descriptor, "abc", 3), 3);
  close(descriptor);
  std::wstring name;
  // Widening one char at a time is exact here because the name consists of ASCII characters.
  for (const char* c = pattern; *c; ++c) name.push_back(static_cast<wchar_t>(*c));
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char text[8] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, text, sizeof text, &read, nullptr));
  // The buffer is larger than the file, so the length comes from the count that ReadFile reports.
  EXPECT_EQ(std::string(text, read), "abc");
  CloseHandle(file);
  std::remove(pattern);
}

// Host directories must follow the same rules as mounted volumes: matching without regard to case,
// the same attributes, and the same two errors for absent names.
TEST_F(FileApiTest, HostFoldersAreListedAndQueriedToo) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vantrelo-hostdir-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "a.scr") << "12345";
  // The upper-case extension must be found by *.scr although the host's own file names may be
  // case-sensitive.
  std::ofstream(dir / "b.SCR") << "";
  std::ofstream(dir / "c.txt") << "";
  // Without any write permission the file should report the read-only attribute, which is checked
  // below.
  chmod((dir / "a.scr").c_str(), 0444);
  std::wstring wide;
  for (char c : dir.string()) wide.push_back(static_cast<wchar_t>(c));

  // Both separators must lead to the same host folder, so a program may join the path with either.
  for (const std::wstring& pattern : {wide + L"/*.scr", wide + L"\\*.scr"}) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    Names found = Find(pattern);
    // The host returns directory entries in no fixed order, so they are sorted before the
    // comparison; the fixture volumes need no such step.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Names{L"a.scr", L"b.SCR"}));
  }
  Names all = Find(wide + L"/*");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Names{L".", L"..", L"a.scr", L"b.SCR", L"c.txt", L"sub"}));
  EXPECT_EQ(Find(wide + L"/*.exe"), (Names{L"error 2"}));
  // Error 3 is for the absent folder, whereas the line above gets error 2 from a folder that
  // exists but has no match.
  EXPECT_EQ(Find(wide + L"/missing/*"), (Names{L"error 3"}));

  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW((wide + L"/a.scr").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(GetFileAttributesW((wide + L"/sub").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(GetFileAttributesExW((wide + L"/nothing").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(GetFileAttributesExW((wide + L"/no/thing").c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Gives the owner write permission back before the directory is removed.
  std::filesystem::permissions(dir / "a.scr", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

// Asks through both attribute functions and expects them to agree, on success and on failure.
TEST_F(FileApiTest, AttributesOfFilesDirectoriesRootsAndMetafiles) {
  struct Case {
    const wchar_t* name;
    DWORD error;
    DWORD attributes;
    uint64_t size;
  };
  // The sizes show both sources: notes.txt has an explicit 5000 although its two clusters hold
  // 8192 bytes, while the long-named file and $UsnJrnl get the size of their clusters. Directories
  // report 0.
  const Case cases[] = {
      {L"C:\\d\\notes.txt", 0, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, 5000},
      {L"c:\\D\\LONGFI~1.HTM", 0, FILE_ATTRIBUTE_NORMAL, 4096},
      {L"C:\\d", 0, FILE_ATTRIBUTE_DIRECTORY, 0},
      {L"C:\\d\\", 0, FILE_ATTRIBUTE_DIRECTORY, 0},
      {L"C:\\", 0, FILE_ATTRIBUTE_DIRECTORY, 0},
      {L"C:\\$Mft", 0, FILE_ATTRIBUTE_NORMAL, 40960},
      {L"C:\\$Extend\\$UsnJrnl", 0, FILE_ATTRIBUTE_NORMAL, 8192},
      {L"C:\\$Secure", ERROR_FILE_NOT_FOUND, 0, 0},
      {L"C:\\d\\missing", ERROR_FILE_NOT_FOUND, 0, 0},
      {L"C:\\missing\\x", ERROR_PATH_NOT_FOUND, 0, 0},
      {L"C:\\d\\notes.txt\\", ERROR_INVALID_NAME, 0, 0},
      {L"C:\\d\\*", ERROR_INVALID_NAME, 0, 0},
      {L"D:\\x", ERROR_NOT_READY, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const BOOL ok = GetFileAttributesExW(c.name, GetFileExInfoStandard, &data);
    ASSERT_EQ(ok != 0, c.error == 0) << GetLastError();
    if (!ok) {
      // Read before GetFileAttributesW is called, because that call fails too and sets the last
      // error itself.
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(GetFileAttributesW(c.name), INVALID_FILE_ATTRIBUTES);
      continue;
    }
    EXPECT_EQ(data.dwFileAttributes, c.attributes);
    // The high half is widened first; shifting a 32-bit value by 32 would be undefined.
    EXPECT_EQ((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, c.size);
    EXPECT_EQ(GetFileAttributesW(c.name), c.attributes);
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  // The path is valid, so only the unsupported information level can cause the failure.
  EXPECT_FALSE(GetFileAttributesExW(L"C:\\d", GetFileExMaxInfoLevel, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
