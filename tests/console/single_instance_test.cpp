// SPDX-License-Identifier: GPL-2.0-or-later
// Refusing to run beside another defragmenter, and the process snapshot it reads.
#include "console/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/front_end.h"
#include "tests/console/console_fixtures.h"

namespace {

using consoletest::NamedSleeper;
using consoletest::TempDir;

std::string OwnName() {
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string full(path, length > 0 ? static_cast<size_t>(length) : 0);
  return full.substr(full.find_last_of('/') + 1);
}

TEST(ProcessSnapshot, ListsThisProcessAndItsChildUnderTheirFileNames) {
  TempDir dir;
  NamedSleeper child(dir, "some name.exe");
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  bool sawSelf = false, sawChild = false;
  size_t entries = 0;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    ++entries;
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      sawSelf = true;
      EXPECT_EQ(std::string(entry.szExeFile), OwnName());
    }
    if (entry.th32ProcessID == static_cast<DWORD>(child.Pid())) {
      sawChild = true;
      EXPECT_EQ(std::string(entry.szExeFile), "some name.exe");
      EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
    }
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(sawSelf);
  EXPECT_TRUE(sawChild);
  // A second walk starts from the first entry again.
  size_t again = 0;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) ++again;
  EXPECT_EQ(again, entries);
  // The entry's size must be set, as on Windows.
  entry.dwSize = 0;
  EXPECT_FALSE(Process32First(snapshot, &entry));
  EXPECT_TRUE(CloseHandle(snapshot));
  EXPECT_FALSE(Process32First(snapshot, &entry));
}

TEST(ProgramFile, IsTheRealExecutablePathAndIsCutAsOnWindows) {
  char path[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(length, 0);
  char name[MAX_PATH + 1] = {};
  EXPECT_EQ(GetModuleFileNameA(nullptr, name, MAX_PATH), static_cast<DWORD>(length));
  EXPECT_EQ(std::string(name), std::string(path, static_cast<size_t>(length)));
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small, 4), std::string(path, 3) + '\0');
  EXPECT_EQ(small[4], 'x');
}

// The check itself runs in uniquely named copies of the program (program_test.cpp), so that other
// test programs running on the machine cannot meet it.

TEST(ExecutableNames, CompareWithoutRegardToCase) {
  EXPECT_TRUE(SameExecutableName("DEFRAG.exe", "defrag.EXE"));
  EXPECT_TRUE(SameExecutableName("", ""));
  EXPECT_FALSE(SameExecutableName("defrag.exe", "defrag.ex"));
  EXPECT_FALSE(SameExecutableName("defrag.ex", "defrag.exe"));
  EXPECT_FALSE(SameExecutableName("defrag.exe", "defrag.exf"));
  EXPECT_FALSE(SameExecutableName("d\xC3\x89", "d\xC3\xA9"));  // only ASCII letters fold
}

}  // namespace
