// SPDX-License-Identifier: GPL-2.0-or-later
// VANTRELO_DRIVES: the grammar of its entries, the sources it mounts, and the one clear line (and exit
// status 2 in the program) for an entry that is malformed or whose source cannot be opened.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/drives.h"
#include "platform/win_api.h"

namespace {

namespace fs = std::filesystem;

// Reads the pipe to its end before pclose, so a command that prints more than the pipe holds
// cannot block while the test waits for it. An empty string also comes back when the pipe could
// not be opened, so callers print the output only as the explanation of a failed status check.
std::string RunShell(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // pclose returns a wait status, not the exit code: a program that exits with 2 has to be
  // unpacked with WEXITSTATUS to compare equal to 2. A shell ended by a signal has no exit code
  // and gives -1, which none of the expected values match.
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// A failed call becomes "", so one comparison with "" tells whether the mount point has a name.
// The 64 units hold a volume GUID name, 49 characters, with its terminator.
std::wstring VolumeNameOf(const wchar_t* mountPoint) {
  wchar_t name[64] = {};
  return GetVolumeNameForVolumeMountPointW(mountPoint, name, 64) ? name : L"";
}

// False means either a writable volume or a failed query, so a false result alone does not prove
// that a volume is there.
bool ReadOnly(const wchar_t* root) {
  DWORD flags = 0;
  return GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_READ_ONLY_VOLUME);
}

std::wstring FileSystemOf(const wchar_t* root) {
  wchar_t name[16] = {};
  return GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, 16) ? name : L"";
}

// The call packs the roots one after another, each with its own terminator: for C: and D: it
// writes 8 units, and the loop steps from offset 0 to 4 and stops at 8. Even 26 drives need only
// 26 * 4 + 1 = 105 units, so 256 is enough. With no drives the zeroed buffer ends the loop at
// once.
std::vector<std::wstring> Drives() {
  wchar_t buffer[256] = {};
  const DWORD written = GetLogicalDriveStringsW(256, buffer);
  std::vector<std::wstring> drives;
  for (const wchar_t* p = buffer; p < buffer + written && *p; p += std::wcslen(p) + 1) drives.push_back(p);
  return drives;
}

// A directory with memory fixtures, a FAT image and a partitioned one; the tests run inside it.
class DrivesEnvTest : public testing::Test {
 protected:
  // Runs once for the suite, since making the images needs two external programs. A fatal
  // assertion here only leaves this function, so what follows it is not set up.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("vantrelo-drives-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Each stream is a temporary that is closed at the end of its statement, so the text is on
    // disk before a test reads it. The \mnt\data directory is declared here because a folder can
    // only be mounted where its parent volume has a place for it.
    std::ofstream(dir_ / "system.txt")
        << "volume clusters=1000\ndir \\mnt\ndir \\mnt\\data\nfile \\a.txt extents=5+2\n";
    std::ofstream(dir_ / "data.txt") << "volume clusters=200 fs=FAT32\nfile \\b.txt extents=9+1\ndir \\sub\n";
    std::ofstream(dir_ / "bad.txt") << "volume clusters=100\nfile \\x sise=3\n";
    int status = 0;
    // The && runs the second tool only after the first succeeded, so the one status covers both.
    // mkfs.fat creates disk.img, 2048 KiB without a partition table; make_image creates mbr.img,
    // whose partitions the tests name as @1 and @2.
    const std::string output = RunShell("mkfs.fat -C '" + (dir_ / "disk.img").string() +
                                            "' 2048 && " VANTRELO_BINARY_DIR
                                            "/tools/make_image --quiet --mbr 2 --size 8M --files 4 --fat 16 '" +
                                            (dir_ / "mbr.img").string() + "'",
                                        &status);
    ASSERT_EQ(status, 0) << output;
    // A copy of its own, so that programs that other tests run at the same time do not count as a second run.
    program_ = dir_ / ("VantreloCmd-" + std::to_string(getpid()));
    fs::copy_file(VANTRELO_FIXTURE_CMD, program_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The entries and the expected error texts use bare names such as system.txt, which resolve only
  // while the process works inside dir_. Programs started by RunShell inherit the same directory.
  void SetUp() override {
    saved_ = fs::current_path();
    fs::current_path(dir_);
    posix::ResetHost();
  }
  // The process has to step out of dir_ before TearDownTestSuite deletes it, and the variable must
  // not reach the next test, where being unset has a meaning of its own.
  void TearDown() override {
    unsetenv("VANTRELO_DRIVES");
    posix::ResetHost();  // also lets go of the images
    fs::current_path(saved_);
  }

  // Builds the host from the text; "" when it was built, else the error line.
  static std::string Build(const std::string& value, std::vector<std::string>* problems = nullptr) {
    // The last argument makes setenv replace an earlier value; the table tests call this once per
    // row.
    setenv("VANTRELO_DRIVES", value.c_str(), 1);
    std::string error;
    std::vector<std::string> lines;
    const bool built = posix::BuildHostFromEnvironment(&error, problems ? problems : &lines);
    // The result and the error text must agree: true with an empty text, false with a message. It
    // is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(built, error.empty()) << error;
    return error;
  }

  // Static because the suite's setup fills them once for all tests, whereas saved_ belongs to the
  // single test that changed the directory.
  static fs::path dir_;
  static fs::path program_;
  fs::path saved_;
};

fs::path DrivesEnvTest::dir_;
fs::path DrivesEnvTest::program_;

// The entries build on each other from left to right: C: supplies \mnt\data for the first folder,
// and data.txt supplies \sub for the second. The same fixture file serves two mounts, once by
// relative and once by absolute path.
TEST_F(DrivesEnvTest, BuildsDrivesAndNestedMountFoldersWithTheirOptions) {
  ASSERT_EQ(Build("C=memory:system.txt;D=none,type=cdrom;C:\\mnt\\data\\=memory:data.txt,ro;"
                  "C:\\mnt\\data\\sub\\=memory:" +
                  (dir_ / "data.txt").string() + ",type=removable"),
            "");
  // Mount folders have no letter, so four entries yield two drive strings.
  EXPECT_EQ(Drives(), (std::vector<std::wstring>{L"C:\\", L"D:\\"}));
  EXPECT_EQ(GetDriveTypeW(L"C:\\"), static_cast<UINT>(DRIVE_FIXED));
  EXPECT_EQ(GetDriveTypeW(L"D:\\"), static_cast<UINT>(DRIVE_CDROM));
  EXPECT_EQ(GetDriveTypeW(L"C:\\mnt\\data\\"), static_cast<UINT>(DRIVE_FIXED));
  EXPECT_EQ(GetDriveTypeW(L"C:\\mnt\\data\\sub\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  // The ro option stays with its own entry: neither the drive above the folder nor the volume
  // mounted inside it becomes read-only.
  EXPECT_FALSE(ReadOnly(L"C:\\"));
  EXPECT_TRUE(ReadOnly(L"C:\\mnt\\data\\"));
  EXPECT_FALSE(ReadOnly(L"C:\\mnt\\data\\sub\\"));
  EXPECT_NE(VolumeNameOf(L"D:\\"), L"");  // a drive without a volume still has its name
  WIN32_FILE_ATTRIBUTE_DATA data;
  // The same \b.txt is found below both folders, which shows that each path leads into its mounted
  // volume and not into the directory of the parent.
  EXPECT_TRUE(GetFileAttributesExW(L"C:\\mnt\\data\\b.txt", GetFileExInfoStandard, &data));
  EXPECT_TRUE(GetFileAttributesExW(L"C:\\mnt\\data\\sub\\b.txt", GetFileExInfoStandard, &data));
}

TEST_F(DrivesEnvTest, AcceptsTheSpellingsOfKeysOptionsAndSources) {
  struct Case {
    std::string value;
    std::vector<std::wstring> drives;
    UINT type;  // of the first drive
    bool readOnly;
  };
  // Blanks around keys, sources and options are dropped, letters match in either case, and empty
  // entries between semicolons are skipped. Two partitions of one image may be mounted together,
  // as G: and H: show, and an empty value builds a host without drives.
  const Case cases[] = {
      {"C=memory:system.txt", {L"C:\\"}, DRIVE_FIXED, false},
      {"c:=memory:system.txt", {L"C:\\"}, DRIVE_FIXED, false},
      {" E = memory:system.txt , RO , type=RamDisk ;", {L"E:\\"}, DRIVE_RAMDISK, true},
      {";;F=memory:system.txt,type=remote;;", {L"F:\\"}, DRIVE_REMOTE, false},
      {"D=none", {L"D:\\"}, DRIVE_CDROM, false},  // a drive without a volume is an empty CD drive
      {"D=none,type=removable", {L"D:\\"}, DRIVE_REMOVABLE, false},
      {"C=disk.img", {L"C:\\"}, DRIVE_FIXED, false},
      {"C=disk.img,ro", {L"C:\\"}, DRIVE_FIXED, true},
      {"G=mbr.img@2;H=./mbr.img@1", {L"G:\\", L"H:\\"}, DRIVE_FIXED, false},
      {"", {}, DRIVE_FIXED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(Build(c.value), "");
    EXPECT_EQ(Drives(), c.drives);
    // An empty value has no first drive, so drives[0] below would be out of range.
    if (c.drives.empty()) continue;
    EXPECT_EQ(GetDriveTypeW(c.drives[0].c_str()), c.type);
    // A drive without a volume has no volume flags to query, so the read-only column means nothing
    // for it.
    if (c.value.find("none") == std::string::npos) {
      EXPECT_EQ(ReadOnly(c.drives[0].c_str()), c.readOnly);
    }
    // Releases this row's drives and images; the next row may name the same letter or open the
    // same image again.
    posix::ResetHost();
  }
  ASSERT_EQ(Build("C=disk.img;D=mbr.img@2"), "");
  EXPECT_EQ(FileSystemOf(L"C:\\"), L"FAT");  // as Windows names FAT12 and FAT16
  ULARGE_INTEGER available{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"D:\\", &available, &total, &free));
  // 6063 * 512 = 3104256 bytes. An exact total also shows that @2 picked a partition of the image
  // and not the image as a whole.
  EXPECT_EQ(total.QuadPart, 6063u * 512);  // the second partition's clusters
}

// Each row fails at one entry, and the message must name that entry alone, not the whole value.
// For "C=memory:system.txt;c:=memory:data.txt" the first entry is fine, so only
// "c:=memory:data.txt" is quoted, spelled as the user wrote it.
TEST_F(DrivesEnvTest, AnUnusableEntryGivesOneLineNamingItAndNoHost) {
  struct Case {
    std::string value;
    std::string entry;   // named in the line
    std::string reason;  // a part of the line
  };
  // The order of entries matters: a folder listed before its drive is refused although the drive
  // follows. The image rows show that mounting twice is judged by the file and partition, since
  // mbr.img@2 and ./mbr.img@2 collide although their spellings differ.
  const Case cases[] = {
      {"C", "C", "expected KEY=SOURCE"},
      {"CC=memory:system.txt", "CC=memory:system.txt", "neither a drive letter"},
      {"C:\\mnt=memory:system.txt", "C:\\mnt=memory:system.txt", "ending in a backslash"},
      {"1=memory:system.txt", "1=memory:system.txt", "neither a drive letter"},
      {"C=", "C=", "no source"},
      {"C=,ro", "C=,ro", "no source"},
      {"C=memory:", "C=memory:", "no fixture file"},
      {"C=memory:missing.txt", "C=memory:missing.txt", "missing.txt"},
      {"C=memory:bad.txt", "C=memory:bad.txt", "line 2"},
      {"C=missing.img", "C=missing.img", "cannot open 'missing.img'"},
      {"C=memory:system.txt,rw", "C=memory:system.txt,rw", "unknown option 'rw'"},
      {"C=memory:system.txt,type=floppy", "C=memory:system.txt,type=floppy", "unknown drive type 'floppy'"},
      {"C=memory:system.txt;c:=memory:data.txt", "c:=memory:data.txt", "drive C: is defined twice"},
      {"C:\\mnt\\data\\=memory:data.txt;C=memory:system.txt", "C:\\mnt\\data\\=memory:data.txt",
       "not on an earlier drive"},
      {"C=memory:system.txt;C:\\no\\such\\=memory:data.txt", "C:\\no\\such\\=memory:data.txt", "does not exist"},
      {"C=memory:system.txt;C:\\a.txt\\=memory:data.txt", "C:\\a.txt\\=memory:data.txt", "is a file"},
      {"C=memory:system.txt;C:\\mnt\\data\\=memory:data.txt;C:\\MNT\\DATA\\=none", "C:\\MNT\\DATA\\=none",
       "already mounted"},
      {"D=none;D:\\x\\=memory:data.txt", "D:\\x\\=memory:data.txt", "has no volume"},
      {"C=mbr.img", "C=mbr.img", "has a partition table; name one of its partitions: @1 (FAT16), @2 (FAT16)"},
      {"C=mbr.img@3", "C=mbr.img@3", "has no partition @3; it has @1 (FAT16), @2 (FAT16)"},
      {"C=mbr.img@0", "C=mbr.img@0", "counted from @1"},
      {"C=disk.img@1", "C=disk.img@1", "'disk.img' has no partition table"},
      {"C=disk.img;D=disk.img", "D=disk.img", "'disk.img' is already mounted by an earlier entry"},
      {"C=mbr.img@2;D=./mbr.img@2", "D=./mbr.img@2", "'./mbr.img' partition 2 is already mounted by an earlier entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string error = Build(c.value);
    // rfind with position 0 can match only at the very start, so this checks the prefix; a message
    // with text before it gives npos.
    EXPECT_EQ(error.rfind("VANTRELO_DRIVES entry '" + c.entry + "': ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(Drives(), std::vector<std::wstring>{}) << "a failed build leaves no drive";
  }
  // The images of a failed build are let go: the next build can open them.
  EXPECT_EQ(Build("C=disk.img"), "");
}

// Unset differs from empty: an empty value builds a host with no drives, while an unset variable
// succeeds and keeps the drive added beforehand.
TEST_F(DrivesEnvTest, LeavesTheHostAloneWhenUnset) {
  unsetenv("VANTRELO_DRIVES");
  ASSERT_EQ(posix::AddDrive(L'C', DRIVE_FIXED, false, nullptr), 0u);
  // Both outputs start with old content to show that the call clears them even when it builds
  // nothing.
  std::string error = "x";
  std::vector<std::string> problems{"y"};
  EXPECT_TRUE(posix::BuildHostFromEnvironment(&error, &problems));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(Drives(), std::vector<std::wstring>{L"C:\\"});
}

// Runs the real program, so the exit status and the order of its start-up are checked from
// outside. The assignment in front of the command sets the variable for that one run only.
TEST_F(DrivesEnvTest, TheProgramStopsWithStatusTwoOnABadEntryButStillShowsItsHelp) {
  int status = 0;
  const std::string program = program_.string();
  std::string output = RunShell("VANTRELO_DRIVES='C=missing.img' '" + program + "' -a 0 C:", &status);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("VANTRELO_DRIVES entry 'C=missing.img': cannot open 'missing.img'"), std::string::npos)
      << output;
  // The start message must be absent: the program stops at the bad entry before it begins any
  // work.
  EXPECT_EQ(output.find("Starting defragmenter"), std::string::npos) << output;

  // With -h the same bad entry is neither reported nor turned into a failure, so help stays
  // available to a user with a broken setting.
  output = RunShell("VANTRELO_DRIVES='C=missing.img' '" + program + "' -h", &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("VANTRELO_DRIVES entry"), std::string::npos) << output;

  // The counterpart with a usable entry: it proves that the start message does appear in a normal
  // run, so its absence above is meaningful.
  output = RunShell("VANTRELO_DRIVES='C=memory:system.txt' '" + program + "' -a 0 C:", &status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Starting defragmenter for 'C:'"), std::string::npos) << output;
}

}  // namespace
