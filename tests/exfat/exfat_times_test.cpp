// SPDX-License-Identifier: GPL-2.0-or-later
// Times of exFAT entries, with their 10 ms increments and offsets from UTC, as the provider answers
// them against what exfat-fuse reports for the same files (whole seconds) and the image's own bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/posix/utf16_text.h"
#include "platform/posix/volumes/exfat/exfat_volume.h"
#include "tests/exfat/exfat_test_support.h"

namespace {

using fatfault::Quote;

// A FILETIME holds 100 ns units since 1601 in two 32-bit halves. The high half is widened before
// the shift, which would otherwise lose it.
int64_t Ticks(const FILETIME& time) { return int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime); }

// Two readers look at the same image in turn: exfat-fuse through a loop device, then ExfatVolume
// on a copy in memory. File names from the first listing drive the lookups in the second.
TEST(ExfatTimes, LastWriteTimesMatchExfatFuseAndKeepTheirHundredths) {
  SKIP_WITHOUT_FUSE();
  fatfault::ScratchDir dir;
  const std::string image = dir.File("t.img");
  ASSERT_EQ(fatfault::RunCommand(std::string(VANTRELO_BINARY_DIR) + "/tools/make_image --quiet --exfat --size 8M " +
                                 "--files 40 --dirs 0 --seed 12 " + Quote(image))
                .Status,
            0);
  // exfat-fuse's view of each file's modification time, in seconds since 1970.
  const std::string mount = dir.File("m");
  ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  const auto attached = fatfault::RunCommand("losetup -f --show " + Quote(image), true);
  ASSERT_EQ(attached.Status, 0);
  const std::string device = attached.Output.substr(0, attached.Output.find('\n'));
  ASSERT_EQ(fatfault::RunCommand("mount.exfat-fuse -o ro " + device + " " + Quote(mount)).Status, 0);
  const auto listed = fatfault::RunCommand("cd " + Quote(mount) + " && stat -c '%Y %n' *", true);
  // Unmounts and detaches before the listing's status is asserted, because a failing ASSERT
  // returns at once and would leave the mount and the loop device behind.
  fatfault::RunCommand("umount " + Quote(mount) + "; losetup -d " + device);
  ASSERT_EQ(listed.Status, 0) << listed.Output;

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(fatfault::ReadFileBytes(image, &bytes));
  auto shared = std::make_shared<std::vector<uint8_t>>(bytes);
  std::string error;
  auto volume =
      posix::exfat::ExfatVolume::Open(posix::MakeMemoryDevice(shared, 0, shared->size(), true), nullptr, &error);
  ASSERT_TRUE(volume) << error;
  size_t compared = 0, withHundredths = 0;
  std::istringstream lines(listed.Output);
  for (std::string line; std::getline(lines, line);) {
    const long long seconds = std::stoll(line.substr(0, line.find(' ')));
    // Cuts at the first space only, so a name with spaces in it stays whole.
    const std::string name = line.substr(line.find(' ') + 1);
    posix::NodeId node = 0;
    ASSERT_EQ(volume->Lookup(volume->Root(), posix::WideOfUtf8(name), &node), 0u) << name;
    posix::NodeInfo info;
    ASSERT_EQ(volume->Info(node, &info), 0u);
    // Moves the origin from 1601 to 1970. There are 10000000 ticks in a second, so a 10 ms step is
    // 100000 ticks: the division drops it and the remainder shows it.
    const int64_t ticks = Ticks(info.LastWriteTime) - 116444736000000000LL;
    EXPECT_EQ(ticks / 10000000, seconds) << name;
    withHundredths += ticks % 10000000 != 0;
    ++compared;
  }
  // Without a lower bound an empty or short listing would pass, since the loop would have little
  // or nothing to compare.
  EXPECT_GT(compared, 30u);
  EXPECT_GT(withHundredths, compared / 2) << "the 10 ms increments are lost";
}

}  // namespace
