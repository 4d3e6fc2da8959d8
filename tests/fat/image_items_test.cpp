// SPDX-License-Identifier: GPL-2.0-or-later
// Console items that name host images: which items are images, the letters they get, what is handed on.
#include "platform/posix/image_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/drives.h"
#include "tests/fat/fat_test_support.h"

namespace {

using fattest::Quote;
using fattest::RunTool;

// The first call has no buffer and only measures; the second fills a string of exactly that many
// units. The length is passed explicitly, so no terminating zero is counted into the result.
std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

struct Resolved {
  posix::HostItemResult Result;
  std::vector<std::wstring> HandOn;
  std::vector<std::string> Lines;
  std::string Message;
};

// Each call starts from an empty Resolved, so the lists hold what this one item produced. The
// mounts themselves live in the host state, which is how a second item in the same test can meet
// the image mounted by the first.
Resolved Resolve(const std::wstring& item) {
  Resolved r;
  r.Result = posix::ResolveHostItem(item, &r.HandOn, &r.Lines, &r.Message);
  return r;
}

class HostItems : public ::testing::Test {
 protected:
  // Letters are handed out from state that outlives a single test. Resetting it on both sides lets
  // each test count from C:.
  void SetUp() override { posix::ResetHost(); }
  void TearDown() override { posix::ResetHost(); }
  std::string Make(const std::string& name, const std::string& options) {
    const auto r = RunTool(fattest::MakeImageTool() + " --quiet " + options + " " + Quote(dir_ / name));
    // A failed run is recorded but does not stop the test; the path is returned either way, and
    // the tool's output explains later failures.
    EXPECT_EQ(r.Status, 0) << r.Output;
    return dir_ / name;
  }
  fattest::TempDir dir_;
};

TEST_F(HostItems, DrivePathsAndOtherTextsAreHandedOnUnchanged) {
  const std::string image = Make("plain.img", "--fat 12 --size 1M --files 4");
  // The last two come close to a real image: one names a file that does not exist, the other puts
  // a colon after the image with no slash behind it, so it is not a path inside the image.
  for (const std::wstring& item :
       {std::wstring(L"C:"), std::wstring(L"d:\\dir\\*.txt"), std::wstring(L"\\\\?\\Volume{0}\\"),
        std::wstring(L"\\\\.\\C:"), Wide(dir_ / "missing.img"), Wide(dir_.Path()), Wide(image + "x"),
        Wide(image + ":notapath")}) {
    const Resolved r = Resolve(item);
    EXPECT_EQ(r.Result, posix::HostItemResult::NotAnImage);
    EXPECT_TRUE(r.HandOn.empty());
  }
  EXPECT_EQ(posix::FirstFreeLetter(), L'C');  // nothing was mounted
}

TEST_F(HostItems, AnImageIsMountedOnceAndPathsInsideItFollowItsLetter) {
  posix::AddDrive(L'C', DRIVE_FIXED, false, nullptr);  // taken: the image goes to D:
  const std::string image = Make("disk.img", "--fat 16 --size 8M --files 10");
  const Resolved first = Resolve(Wide(image));
  ASSERT_EQ(first.Result, posix::HostItemResult::Mounted) << first.Message;
  EXPECT_EQ(first.HandOn, std::vector<std::wstring>{L"D:"});
  EXPECT_EQ(first.Lines, std::vector<std::string>{"Mounted '" + image + "' as D:"});

  const Resolved inside = Resolve(Wide(image + ":/DCIM/sub/*.JPG"));
  ASSERT_EQ(inside.Result, posix::HostItemResult::Mounted);
  // The image part gives way to the letter of the first mount, and forward slashes turn into
  // backslashes; the wildcard and the case of the names stay.
  EXPECT_EQ(inside.HandOn, std::vector<std::wstring>{L"D:\\DCIM\\sub\\*.JPG"});
  EXPECT_TRUE(inside.Lines.empty());  // already announced
  const Resolved backslashed = Resolve(Wide(image + ":\\X.TXT"));
  EXPECT_EQ(backslashed.HandOn, std::vector<std::wstring>{L"D:\\X.TXT"});
  // C: was added by hand and D: holds the image. E: being next shows that the two later items took
  // no letters of their own.
  EXPECT_EQ(posix::FirstFreeLetter(), L'E');
}

TEST_F(HostItems, EachFatPartitionGetsALetterAndTheOthersAreNamed) {
  const std::string image = Make("parts.img", "--fat 16 --size 40M --mbr 3 --files 10");
  std::vector<uint8_t> bytes = fattest::ReadBytes(image);
  bytes[446 + 16 + 4] = 0x07;  // partition 2 becomes NTFS by type and by boot sector
  // The partition table starts at byte 446 with 16 bytes an entry, so entry 2 is at 462: its type
  // at 466, its first sector at 470, counted in sectors of 512 bytes.
  const uint64_t second = uint64_t(fattest::ReadLe32(&bytes[446 + 16 + 8])) * 512;
  // The name field begins at byte 3 of the boot sector and is eight bytes wide, padded with
  // spaces; no terminator is copied.
  std::memcpy(&bytes[second + 3], "NTFS    ", 8);
  fattest::WriteBytes(image, bytes);

  const Resolved r = Resolve(Wide(image + ":/*.log"));
  ASSERT_EQ(r.Result, posix::HostItemResult::Mounted) << r.Message;
  // One item becomes two, each with the same tail. The NTFS partition uses up no letter, so
  // partition 3 gets D:, not E:.
  EXPECT_EQ(r.HandOn, (std::vector<std::wstring>{L"C:\\*.log", L"D:\\*.log"}));
  EXPECT_EQ(r.Lines, (std::vector<std::string>{
                         "Mounted '" + image + "' partition 1 as C:",
                         "'" + image + "' partition 2" + fattest::kFakeNtfs,
                         "Mounted '" + image + "' partition 3 as D:",
                     }));
}

TEST_F(HostItems, AnImageThatCannotBeMountedGivesOneLine) {
  // Only the name and the end signature are set, enough for the image to be taken as exFAT. All
  // else is zero, including the sector size shift that the message quotes and the whole backup
  // boot region.
  std::vector<uint8_t> exfat(1 << 20, 0);
  std::memcpy(&exfat[3], "EXFAT   ", 8);
  exfat[510] = 0x55;
  exfat[511] = 0xAA;
  fattest::WriteBytes(dir_ / "ex.img", exfat);
  const Resolved r = Resolve(Wide(dir_ / "ex.img"));
  EXPECT_EQ(r.Result, posix::HostItemResult::Failed);
  // The slash binds tighter than the plus, so the path is joined first and the quotes are added
  // around it.
  EXPECT_EQ(r.Message,
            "'" + dir_ / "ex.img" +
                "' cannot be mounted: neither boot region is valid: bytes per sector shift is 0; it must be 9 to 12");
  EXPECT_TRUE(r.HandOn.empty());
  EXPECT_EQ(posix::FirstFreeLetter(), L'C');
}

TEST_F(HostItems, AHostPathThatIsNotUtf8SurvivesTheRoundTrip) {
  // Neither 0xFF nor 0xFE can occur in valid UTF-8. Each becomes 0xDC00 plus its value, so 0xFF
  // travels as 0xDCFF, and the announced line must show the original bytes again.
  const std::string image = Make("b\xff\xfe.img", "--fat 12 --size 1M --files 4");
  const std::wstring item = Wide(image);
  ASSERT_NE(item.find(static_cast<wchar_t>(0xDCFF)), std::wstring::npos);  // the bytes travel as lone surrogates
  const Resolved r = Resolve(item);
  ASSERT_EQ(r.Result, posix::HostItemResult::Mounted) << r.Message;
  EXPECT_EQ(r.Lines, std::vector<std::string>{"Mounted '" + image + "' as C:"});
}

}  // namespace
