// SPDX-License-Identifier: GPL-2.0-or-later
// The host model through the volume functions: drive letters, GUID names, mount folders nested in
// each other, Windows' path rules and error codes.
#include "platform/posix/drives.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_api.h"
#include "tests/support/memory_host.h"

namespace {

using testsupport::MountMemory;
using testsupport::MountMemoryFolder;

// The numbers return in the tests: 1000 clusters of 4096 bytes are the total of C:, and the label
// and serial are read back. \mnt exists to carry a mount folder, and notepad.exe serves where a
// file must be refused as a directory.
const char* const SystemFixture =
    "volume clusters=1000 bytes-per-cluster=4096 label=System serial=1A2B3C4D\n"
    "dir \\mnt\n"
    "dir \\Windows\n"
    "file \\Windows\\notepad.exe extents=10+4\n";
// Clusters 0-99 are used and a.jpg takes 105-107, which leaves 500 - 100 - 3 = 397 free. \sub is
// declared because the third volume is mounted below it.
const char* const DataFixture =
    "volume clusters=500 bytes-per-cluster=512 fs=FAT32\n"
    "dir \\photos\n"
    "file \\photos\\a.jpg extents=105+3\n"
    "dir \\sub\n"
    "used 0-99\n";
const char* const DeepFixture =
    "volume clusters=64\n"
    "file \\deep.txt extents=1+1\n";

// Returns the error as text, for example "error 87", so a failure shows up in a comparison with
// its code instead of as an empty name.
std::wstring VolumeName(const wchar_t* mountPoint) {
  wchar_t name[64] = {};
  if (!GetVolumeNameForVolumeMountPointW(mountPoint, name, 64)) return L"error " + std::to_wstring(GetLastError());
  return name;
}

// The '#' filling shows that the text read back was written by the call and is not a zeroed
// buffer. The size parameter lets a test announce less room than the default of 300.
std::wstring VolumePath(const wchar_t* path, DWORD size = 300) {
  std::vector<wchar_t> out(size + 1, L'#');
  if (!GetVolumePathNameW(path, out.data(), size)) return L"error " + std::to_wstring(GetLastError());
  return out.data();
}

// Uses the usual two calls: the first, without a buffer, returns the size including the final
// terminator, and the second returns the length without it. For two drives these are 9 and 8. With
// no drives both are 0 and the loop does not run.
std::vector<std::wstring> DriveStrings() {
  const DWORD length = GetLogicalDriveStringsW(0, nullptr);
  std::vector<wchar_t> buffer(length + 1, L'#');
  const DWORD written = GetLogicalDriveStringsW(length, buffer.data());
  std::vector<std::wstring> drives;
  for (const wchar_t* p = buffer.data(); p < buffer.data() + written && *p; p += std::wcslen(p) + 1)
    drives.push_back(p);
  return drives;
}

// The find call delivers the first folder itself, hence the do loop. A volume without mount
// folders fails at that first call and comes back as "error 18", the same code that ends a normal
// listing.
std::vector<std::wstring> MountFolders(const std::wstring& volume) {
  std::vector<std::wstring> folders;
  wchar_t folder[772];
  HANDLE find = FindFirstVolumeMountPointW(volume.c_str(), folder, 772);
  if (find == INVALID_HANDLE_VALUE) return {L"error " + std::to_wstring(GetLastError())};
  do folders.push_back(folder);
  while (FindNextVolumeMountPointW(find, folder, 772));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindVolumeMountPointClose(find));
  return folders;
}

// C: fixed, D: an empty CD drive, C:\mnt\data\ a volume, C:\mnt\data\sub\deep\ a third one in it.
class HostTest : public testing::Test {
 protected:
  // The order is required: each folder is resolved through what is already mounted, so \mnt\data
  // needs C:, and \sub\deep needs the volume that provides \sub.
  void SetUp() override {
    posix::ResetHost();
    system_ = MountMemory(L'C', SystemFixture);
    ASSERT_EQ(posix::AddDrive(L'D', DRIVE_CDROM, false, nullptr), 0u);
    data_ = MountMemoryFolder(L"C:\\mnt\\data\\", DataFixture, DRIVE_FIXED);
    // DeepFixture does not say read-only; the last argument sets that for the mount alone, which
    // the volume flag test depends on.
    deep_ = MountMemoryFolder(L"C:\\mnt\\data\\sub\\deep\\", DeepFixture, DRIVE_REMOVABLE, 1);
    ASSERT_TRUE(system_ && data_ && deep_);
  }
  void TearDown() override { posix::ResetHost(); }

  std::shared_ptr<posix::MemoryVolume> system_, data_, deep_;
};

// The volumes mounted in folders have no letter and do not appear, although the host has four
// entries.
TEST_F(HostTest, ListsTheDriveLettersOnlyAndSizesTheListAsWindowsDoes) {
  EXPECT_EQ(DriveStrings(), (std::vector<std::wstring>{L"C:\\", L"D:\\"}));
  // Too small a buffer: the size needed, with the list's final terminator; nothing written.
  wchar_t small[4] = {L'#', L'#', L'#', L'#'};
  // Two roots of three characters with a terminator each, plus the final terminator: 2 * 4 + 1 =
  // 9.
  EXPECT_EQ(GetLogicalDriveStringsW(4, small), 9u);
  EXPECT_EQ(small[0], L'#');
  wchar_t exact[9];
  // On success the final terminator is not counted, so the same list returns 8. The two zeros
  // checked next end the last string and the list.
  EXPECT_EQ(GetLogicalDriveStringsW(9, exact), 8u);
  EXPECT_EQ(exact[7], 0);
  EXPECT_EQ(exact[8], 0);

  posix::ResetHost();
  EXPECT_EQ(GetLogicalDriveStringsW(0, nullptr), 0u);
  // With nothing mounted the search for a free letter starts at C, not at A.
  EXPECT_EQ(posix::FirstFreeLetter(), L'C');
}

// D: takes part although it has no volume: the name belongs to the entry on the host, not to what
// is in the drive.
TEST_F(HostTest, GivesEveryVolumeItsOwnGuidNameThatOpensIt) {
  const std::vector<std::wstring> names = {VolumeName(L"C:\\"), VolumeName(L"D:\\"), VolumeName(L"C:\\mnt\\data\\"),
                                           VolumeName(L"C:\\mnt\\data\\sub\\deep\\")};
  for (const std::wstring& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    // 49 is made of 11 characters of prefix, 36 of GUID, and the closing brace with its backslash.
    ASSERT_EQ(name.size(), 49u);
    EXPECT_EQ(name.substr(0, 11), L"\\\\?\\Volume{");
    EXPECT_EQ(name.substr(47), L"}\\");
    for (size_t i = 11; i < 47; ++i) {
      // The GUID groups have 8, 4, 4, 4 and 12 digits. Starting at index 11, the dashes therefore
      // fall on 19, 24, 29 and 34.
      if (i == 19 || i == 24 || i == 29 || i == 34) {
        EXPECT_EQ(name[i], L'-');
      } else {
        EXPECT_TRUE(std::iswxdigit(name[i]) && !std::iswupper(name[i])) << i;
      }
    }
    // The name is its own mount point, in any case.
    EXPECT_EQ(VolumeName(name.c_str()), name);
    std::wstring upper = name;
    for (wchar_t& unit : upper) unit = static_cast<wchar_t>(std::towupper(unit));
    // The upper-case form is accepted as input, but the answer is in the original lower-case
    // spelling, so callers can compare names they received directly.
    EXPECT_EQ(VolumeName(upper.c_str()), name);
  }
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t k = i + 1; k < names.size(); ++k) EXPECT_NE(names[i], names[k]);

  // The same machine built again has the same names.
  posix::ResetHost();
  // Mounting the same fixture at the same letter after a reset must give an equal name, so names
  // may not depend on chance or on earlier mounts.
  MountMemory(L'C', SystemFixture);
  EXPECT_EQ(VolumeName(L"C:\\"), names[0]);
}

// Three refusals are told apart: a name without the trailing backslash is invalid, a folder that
// exists but carries no mount is a bad parameter, and an unknown drive or GUID is a path that was
// not found.
TEST_F(HostTest, FindsTheVolumeNameOnlyForMountPoints) {
  struct Case {
    const wchar_t* mountPoint;
    DWORD error;
  };
  const Case cases[] = {
      {L"C:\\", 0},
      {L"c:/", ERROR_INVALID_NAME},  // literally a backslash
      {L"C:\\mnt\\data\\", 0},
      {L"C:\\MNT\\Data\\", 0},
      {L"C:\\mnt\\data\\sub\\..\\", 0},
      {L"C:", ERROR_INVALID_NAME},  // the trailing backslash is required
      {L"C:\\mnt\\data", ERROR_INVALID_NAME},
      {L"C:\\Windows\\", ERROR_INVALID_PARAMETER},  // a folder, not a mount point
      {L"Q:\\", ERROR_PATH_NOT_FOUND},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", ERROR_PATH_NOT_FOUND},
      {L"", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.mountPoint)));
    wchar_t name[64];
    const BOOL ok = GetVolumeNameForVolumeMountPointW(c.mountPoint, name, 64);
    EXPECT_EQ(ok != 0, c.error == 0);
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_EQ(VolumeName(L"C:\\mnt\\data\\"), VolumeName(L"c:\\mnt\\DATA\\"));
  EXPECT_NE(VolumeName(L"C:\\mnt\\data\\"), VolumeName(L"C:\\"));
  // The name has 49 characters and needs 50 with its terminator, so this buffer is short by
  // exactly one.
  wchar_t tooSmall[49];
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(L"C:\\", tooSmall, 49));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// The longest mount point that is a prefix wins, counted in whole path parts after the path was
// resolved. The rest of the path need not exist and may contain wildcards.
TEST_F(HostTest, VolumePathOfAPathIsItsLongestMountPrefix) {
  struct Case {
    std::wstring path;
    std::wstring expected;
  };
  const std::wstring guid = VolumeName(L"C:\\mnt\\data\\");
  // The drive letter keeps the case of the input, and slashes, also doubled ones, become single
  // backslashes. Going up twice from sub\deep ends in C:\mnt\data, so the answer moves from the
  // third volume back to the second. A GUID path gets its GUID root back, not a drive letter.
  const Case cases[] = {
      {L"C:", L"C:\\"},
      {L"C:\\", L"C:\\"},
      {L"c:\\Windows\\notepad.exe", L"c:\\"},
      {L"C:\\mnt", L"C:\\"},
      {L"C:\\mnt\\data", L"C:\\mnt\\data\\"},
      {L"C:\\mnt\\data\\photos\\*.jpg", L"C:\\mnt\\data\\"},
      {L"C:/mnt//data/photos", L"C:\\mnt\\data\\"},
      {L"C:\\mnt\\data\\sub", L"C:\\mnt\\data\\"},
      {L"C:\\mnt\\data\\sub\\deep\\deep.txt", L"C:\\mnt\\data\\sub\\deep\\"},
      {L"C:\\mnt\\data\\sub\\deep\\..\\..\\photos", L"C:\\mnt\\data\\"},
      {L"C:\\nothing\\there", L"C:\\"},
      {L"Q:\\anything", L"Q:\\"},  // a drive that is not there still has its root
      {guid + L"photos", guid},
      {L"relative\\path", L"error 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(VolumePath(c.path.c_str()), c.expected);
  }
  // Too little room: C:\ does not fit in the two characters of "C:" and its terminator.
  EXPECT_EQ(VolumePath(L"C:", 3), L"error 206");
  EXPECT_EQ(VolumePath(L"C:", 4), L"C:\\");
}

// Each volume lists only the folders mounted directly on it: C: does not mention sub\deep, which
// belongs to the volume below it.
TEST_F(HostTest, NestedMountFoldersAreListedPerVolumeRelativeToIt) {
  EXPECT_EQ(MountFolders(VolumeName(L"C:\\")), (std::vector<std::wstring>{L"mnt\\data\\"}));
  EXPECT_EQ(MountFolders(VolumeName(L"C:\\mnt\\data\\")), (std::vector<std::wstring>{L"sub\\deep\\"}));
  EXPECT_EQ(MountFolders(VolumeName(L"C:\\mnt\\data\\sub\\deep\\")), (std::vector<std::wstring>{L"error 18"}));
  // The root path is accepted in place of the GUID name and gives the same list.
  EXPECT_EQ(MountFolders(L"C:\\"), (std::vector<std::wstring>{L"mnt\\data\\"}));

  // A second folder on C: comes after the first; the buffer must hold the folder.
  ASSERT_TRUE(MountMemoryFolder(L"C:\\Windows\\cache\\", DeepFixture));
  EXPECT_EQ(MountFolders(VolumeName(L"C:\\")), (std::vector<std::wstring>{L"mnt\\data\\", L"Windows\\cache\\"}));
  // "mnt\data\" has nine characters, so with the terminator it needs ten.
  wchar_t small[9];
  EXPECT_EQ(FindFirstVolumeMountPointW(VolumeName(L"C:\\").c_str(), small, 9), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// Looks at a mount folder from both sides: as an entry of its parent, and as the start of a path
// into the mounted volume.
TEST_F(HostTest, MountFoldersAreReparsePointsInTheirParentAndLeadIntoTheirVolume) {
  // In the parent's listing the folder is a reparse point, also where the parent has no such folder.
  WIN32_FIND_DATAW found;
  // The first pattern finds the folder by listing and the other two by exact name. DataFixture
  // declares no \sub\deep, so the last entry exists only because of the mount.
  for (const wchar_t* pattern : {L"C:\\mnt\\*", L"C:\\mnt\\data", L"C:\\mnt\\data\\sub\\deep"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(pattern)));
    HANDLE find = FindFirstFileW(pattern, &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // Only the wildcard search returns the dot entries; they are skipped so that all three
    // searches stand on the mount folder.
    while (std::wstring(found.cFileName) == L"." || std::wstring(found.cFileName) == L"..")
      ASSERT_TRUE(FindNextFileW(find, &found));
    EXPECT_EQ(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
              FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    // The mount folder must appear once, also where the parent has a directory of its own by that
    // name.
    EXPECT_FALSE(FindNextFileW(find, &found));
    FindClose(find);
  }
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\mnt\\data", GetFileExInfoStandard, &attributes));
  EXPECT_TRUE(attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  // The directory that merely contains a mount folder must not be marked as one itself.
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\mnt", GetFileExInfoStandard, &attributes));
  EXPECT_FALSE(attributes.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);

  // Below the folder, paths are on the mounted volume: its root lists without "." and "..".
  std::vector<std::wstring> names;
  HANDLE find = FindFirstFileW(L"C:\\mnt\\data\\*", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do names.push_back(found.cFileName);
  while (FindNextFileW(find, &found));
  FindClose(find);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"photos", L"sub"}));
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\mnt\\data\\sub\\deep\\deep.txt", GetFileExInfoStandard, &attributes));
  // The fixture gives deep.txt one cluster and no size, and the default cluster is 4096 bytes.
  // Reaching it crosses two mounts in one path.
  EXPECT_EQ(attributes.nFileSizeLow, 4096u);
}

// The type belongs to the drive or mount entry, so it can be asked even of the empty D:, whereas
// the volume information needs a volume.
TEST_F(HostTest, DriveTypesAndVolumeFlags) {
  EXPECT_EQ(GetDriveTypeW(L"C:\\"), static_cast<UINT>(DRIVE_FIXED));
  EXPECT_EQ(GetDriveTypeW(L"D:\\"), static_cast<UINT>(DRIVE_CDROM));
  EXPECT_EQ(GetDriveTypeW(VolumeName(L"D:\\").c_str()), static_cast<UINT>(DRIVE_CDROM));
  EXPECT_EQ(GetDriveTypeW(VolumeName(L"C:\\mnt\\data\\sub\\deep\\").c_str()), static_cast<UINT>(DRIVE_REMOVABLE));
  // A folder that exists but is no mount point gets the same answer as a drive that does not
  // exist.
  EXPECT_EQ(GetDriveTypeW(L"C:\\Windows\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  EXPECT_EQ(GetDriveTypeW(L"Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));

  wchar_t label[32];
  wchar_t fileSystem[16];
  DWORD serial = 0, maxComponent = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", label, 32, &serial, &maxComponent, &flags, fileSystem, 16));
  EXPECT_STREQ(label, L"System");
  EXPECT_EQ(serial, 0x1A2B3C4Du);
  EXPECT_EQ(maxComponent, 255u);
  EXPECT_FALSE(flags & FILE_READ_ONLY_VOLUME);
  // The outputs a caller does not need may be null, here the label, the serial and the component
  // length.
  ASSERT_TRUE(GetVolumeInformationW(VolumeName(L"C:\\mnt\\data\\").c_str(), nullptr, 0, nullptr, nullptr, &flags,
                                    fileSystem, 16));
  EXPECT_STREQ(fileSystem, L"FAT32");
  // The drive's read-only flag counts as much as the volume's own.
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\mnt\\data\\sub\\deep\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  EXPECT_TRUE(flags & FILE_READ_ONLY_VOLUME);

  // D: has a valid root but no volume, which is a different error from the missing backslash
  // checked after it.
  EXPECT_FALSE(GetVolumeInformationW(L"D:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_FALSE(GetVolumeInformationW(L"C:", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

// Unlike the functions that want a mount point, this one accepts any directory, with or without
// the trailing backslash, and reports on the volume that the directory lies on.
TEST_F(HostTest, FreeSpaceIsAskedOfADirectoryNeverOfAFileOrAMask) {
  struct Case {
    const wchar_t* path;
    DWORD error;
    uint64_t total;
  };
  // The totals tell which volume answered: 1000 * 4096 = 4096000 bytes for C: and 500 * 512 =
  // 256000 for the mounted one. C:\mnt\data without a backslash already counts as the mounted
  // volume.
  const Case cases[] = {
      {L"C:\\", 0, 1000ull * 4096},
      {L"C:", 0, 1000ull * 4096},
      {L"C:\\Windows", 0, 1000ull * 4096},
      {L"C:\\mnt\\data\\photos\\", 0, 500ull * 512},
      {L"C:\\mnt\\data", 0, 500ull * 512},
      {L"C:\\Windows\\notepad.exe", ERROR_DIRECTORY, 0},
      {L"C:\\mnt\\data\\photos\\*.jpg", ERROR_INVALID_NAME, 0},
      {L"C:\\missing\\", ERROR_PATH_NOT_FOUND, 0},
      {L"D:\\", ERROR_NOT_READY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    ULARGE_INTEGER available{}, total{}, free{};
    const BOOL ok = GetDiskFreeSpaceExW(c.path, &available, &total, &free);
    ASSERT_EQ(ok != 0, c.error == 0);
    if (!ok) {
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    EXPECT_EQ(total.QuadPart, c.total);
    // Nothing is reserved per user, so what the caller may use equals all the free space.
    EXPECT_EQ(free.QuadPart, available.QuadPart);
  }
  ULARGE_INTEGER available{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\mnt\\data\\", &available, &total, &free));
  // 397 clusters of 512 bytes are 203264 bytes.
  EXPECT_EQ(free.QuadPart, (500ull - 100 - 3) * 512);  // 0-99 used, and a.jpg's three clusters
}

// The same volume is offered in each attempt, because each one has to fail on its letter or folder
// and not on the volume.
TEST_F(HostTest, RefusesDrivesAndFoldersThatCannotBeAdded) {
  auto volume = testsupport::MemoryVolumeFrom(DeepFixture);
  EXPECT_EQ(posix::AddDrive(L'C', DRIVE_FIXED, false, volume), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(posix::AddDrive(L'c', DRIVE_FIXED, false, volume), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(posix::AddDrive(L'1', DRIVE_FIXED, false, volume), static_cast<DWORD>(ERROR_INVALID_DRIVE));
  struct Case {
    const wchar_t* folder;
    DWORD error;
  };
  // An occupied folder is recognized in any case. The path needs a trailing backslash and no
  // wildcard, and a root does not count as a folder. A file on the way gives ERROR_DIRECTORY, and
  // an empty drive cannot hold a folder at all.
  const Case cases[] = {
      {L"C:\\mnt\\data\\", ERROR_ALREADY_EXISTS},
      {L"C:\\MNT\\DATA\\", ERROR_ALREADY_EXISTS},
      {L"C:\\Windows\\notepad.exe\\", ERROR_DIRECTORY},
      {L"C:\\no\\such\\", ERROR_PATH_NOT_FOUND},
      {L"Q:\\mnt\\", ERROR_PATH_NOT_FOUND},
      {L"D:\\mnt\\", ERROR_NOT_READY},
      {L"C:\\mnt\\x", ERROR_INVALID_NAME},
      {L"C:\\", ERROR_INVALID_NAME},
      {L"C:\\mnt\\*\\", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.folder)));
    EXPECT_EQ(posix::AddMountFolder(c.folder, DRIVE_FIXED, false, volume), c.error);
  }
  // C and D are taken since the setup, so E shows that none of the refused calls left a drive
  // behind.
  EXPECT_EQ(posix::FirstFreeLetter(), L'E');
}

TEST_F(HostTest, PathsWithoutTheVerbatimPrefixStayBelowMaxPath) {
  // "C:\" and names up to 259 characters in all are fine; one more is too long.
  const std::wstring fits = L"C:\\" + std::wstring(MAX_PATH - 1 - 3, L'a');
  const std::wstring tooLong = fits + L"a";
  WIN32_FILE_ATTRIBUTE_DATA data;
  EXPECT_FALSE(GetFileAttributesExW(fits.c_str(), GetFileExInfoStandard, &data));
  // The file does not exist, so "not found" is the sign that the length was accepted and the
  // lookup took place.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(GetFileAttributesExW(tooLong.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
  WIN32_FIND_DATAW found;
  EXPECT_EQ(FindFirstFileW((tooLong + L"\\*").c_str(), &found), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  // The verbatim prefix lifts the limit (and takes the name literally).
  const std::wstring verbatim = L"\\\\?\\" + tooLong;
  EXPECT_FALSE(GetFileAttributesExW(verbatim.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The prefix itself works for a file that exists, so the two failures that follow are due to "."
  // and "/", which are not resolved or converted behind it.
  EXPECT_TRUE(GetFileAttributesExW(L"\\\\?\\C:\\Windows\\notepad.exe", GetFileExInfoStandard, &data));
  EXPECT_FALSE(GetFileAttributesExW(L"\\\\?\\C:\\Windows\\.\\notepad.exe", GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(GetFileAttributesExW(L"\\\\?\\C:/Windows/notepad.exe", GetFileExInfoStandard, &data));

  // The limit counts the path as resolved: ".." brings a long text back below it.
  const std::wstring resolved =
      L"C:\\" + std::wstring(200, L'x') + L"\\..\\" + std::wstring(100, L'y') + L"\\..\\Windows";
  EXPECT_TRUE(GetFileAttributesExW(resolved.c_str(), GetFileExInfoStandard, &data));
}

}  // namespace

namespace {

// Follows the whole sequence a program needs: open the process token, look up the identifier of
// the privilege, then enable it.
TEST(Privileges, TheBackupPrivilegeIsEnabledAsTheRunnerAsks) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // Fills in the Luid of the entry prepared above; the adjustment identifies the privilege by this
  // value, not by its name.
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_BACKUP_NAME, &privileges.Privileges[0].Luid));
  // AdjustTokenPrivileges can return TRUE without assigning everything, and only the last error
  // tells. Setting the failure code first proves that the call itself resets it to ERROR_SUCCESS.
  SetLastError(ERROR_NOT_ALL_ASSIGNED);
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));  // all of it was assigned
  EXPECT_TRUE(CloseHandle(token));
  // The token was closed on the line before, so the same request must now be refused.
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
}

}  // namespace
