// SPDX-License-Identifier: GPL-2.0-or-later
// NTFS volumes that must not be changed: hibernated, left with an open $LogFile, in use by a FUSE
// driver or another run, cut short, with a bad boot sector or a torn MFT record, and marked dirty.
// One line each, and not one byte written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "platform/posix/image_source.h"
#include "tests/exfat/exfat_test_support.h"
#include "tests/ntfs/ntfs_reading.h"

namespace {

using fatfault::Quote;

// The program's lines after its banner.
std::vector<std::string> LinesAfterBanner(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line.rfind("Vantrelo v", 0) != 0) lines.push_back(line);
  return lines;
}

TEST(NtfsRefusals, EachUnsafeStateGivesOneLineAndNothingIsWritten) {
  if (!ntfstest::FuseAvailable()) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here";
  fatfault::ScratchDir dir;
  const std::string base = dir.File("base.img"), mountPoint = dir.File("mnt");
  std::vector<ntfstest::ManifestEntry> manifest;
  std::string error;
  ASSERT_TRUE(ntfstest::BuildImage(base, "--size 128M --files 30", &manifest, &error)) << error;
  mkdir(mountPoint.c_str(), 0755);

  // Each case changes its copy of the image before the run and undoes what holds it afterwards.
  struct Case {
    const char* Name;
    std::function<bool(const std::string& image, std::string* error)> Before;
    std::function<void(const std::string& image)> After;
    const char* Refusal;  // in the one line; null: mounted read-only, with the damage report
  };
  int lockFd = -1;
  std::string torn;  // a file that holds clusters, away from the root
  for (const ntfstest::ManifestEntry& entry : manifest)
    if (!entry.IsDirectory && entry.Size > 8192 && entry.Path.find('/') != std::string::npos) torn = entry.Path;
  ASSERT_FALSE(torn.empty());
  const Case cases[] = {
      {"hibernated", ntfstest::MarkHibernated, nullptr, "cannot be mounted: Windows is hibernated on this volume"},
      {"log open", ntfstest::MarkLogFileOpen, nullptr, "cannot be mounted: the volume's $LogFile is not clean"},
      {"served by ntfs-3g",
       [&](const std::string& image, std::string* e) {
         *e = "ntfs-3g cannot mount the image";
         return std::system(("ntfs-3g " + Quote(image) + " " + Quote(mountPoint)).c_str()) == 0;
       },
       [&](const std::string&) { std::system(("umount " + Quote(mountPoint)).c_str()); }, "is mounted on "},
      {"held by another run",
       [&](const std::string& image, std::string* e) {
         lockFd = open(image.c_str(), O_RDONLY);
         *e = "cannot lock the image";
         return lockFd >= 0 && flock(lockFd, LOCK_EX | LOCK_NB) == 0;
       },
       [&](const std::string&) { close(lockFd); }, "it is locked by another run"},
      {"cut short",
       [](const std::string& image, std::string* e) {
         *e = "cannot cut the image";
         return truncate(image.c_str(), 64 << 20) == 0;
       },
       nullptr, "cannot be mounted: the NTFS volume is cut short"},
      {"bad boot sector",
       [](const std::string& image, std::string* e) {
         // 0x1234 bytes per sector.
         *e = "cannot write the boot sector";
         const uint8_t bytes[2] = {0x34, 0x12};
         const int fd = open(image.c_str(), O_WRONLY);
         const bool ok = fd >= 0 && pwrite(fd, bytes, 2, 11) == 2;
         return close(fd) == 0 && ok;
       },
       nullptr, "cannot be mounted: the NTFS volume cannot be opened: its boot sector is not valid"},
      {"$MFT's record torn",
       [](const std::string& image, std::string* e) { return ntfstest::BreakUpdateSequence(image, "", e); }, nullptr,
       "cannot be mounted: the NTFS volume cannot be opened: its metafiles cannot be read"},
      {"a file's record torn",
       [&](const std::string& image, std::string* e) { return ntfstest::BreakUpdateSequence(image, torn, e); }, nullptr,
       "cannot be mounted: the NTFS volume cannot be opened: its MFT record "},
      {"dirty", ntfstest::MarkDirty, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each its own file: the FUSE driver of one case may still be closing its image.
    const std::string image = dir.File(std::string(c.Name) + ".img");
    ASSERT_TRUE(fatfault::CopySparse(base, image));
    ASSERT_TRUE(c.Before(image, &error)) << error;
    std::vector<uint8_t> before, after;
    ASSERT_TRUE(fatfault::ReadFileBytes(image, &before));

    std::vector<posix::SourceVolume> volumes;
    std::string openError;
    const bool opened = posix::OpenImageSource(image, &volumes, &openError);
    std::vector<std::string> report;
    if (c.Refusal) {
      const std::string why = opened ? posix::UnmountableReason("'" + image + "'", volumes.at(0)) : openError;
      EXPECT_NE(why.find(c.Refusal), std::string::npos) << why;
      EXPECT_FALSE(opened && volumes.at(0).Provider);
    } else {
      ASSERT_TRUE(opened) << openError;
      ASSERT_TRUE(volumes.at(0).Provider);
      EXPECT_TRUE(volumes[0].Provider->IsReadOnly());
      report = posix::DamageReport("'x.img'", volumes[0]);
      ASSERT_EQ(report.size(), 3u);
      EXPECT_EQ(report[0], "'x.img' is damaged; it was mounted read-only and nothing will be written to it:");
      EXPECT_NE(report[1].find("marked dirty"), std::string::npos) << report[1];
      EXPECT_EQ(report[2], "Check it in Windows (chkdsk /f) or with ntfsfix (ntfsfix -n only checks).");
    }
    volumes.clear();  // lets the program lock the image

    const std::string out = exfattest::RunCmd("-a 4 " + Quote(image));
    const std::vector<std::string> lines = LinesAfterBanner(out);
    if (c.Refusal) {
      ASSERT_EQ(lines.size(), 1u) << out;
      EXPECT_NE(lines[0].find(c.Refusal), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(report[2]), std::string::npos) << out;
      EXPECT_NE(out.find("Finished."), std::string::npos) << out;
    }
    ASSERT_TRUE(fatfault::ReadFileBytes(image, &after));
    EXPECT_TRUE(before == after) << "the image was written";
    if (c.After) c.After(image);
  }
}

}  // namespace
