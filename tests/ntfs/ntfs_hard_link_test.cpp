// SPDX-License-Identifier: GPL-2.0-or-later
// A fragmented file with two names (one MFT record, two items for the engine) on an image where no
// gap takes it whole: its 256-cluster head stays, its 16-cluster tail fits the 24-cluster gaps. Every
// moving action ends, leaves the volume clean and every file as written, and where the tail can join
// the head the file ends in one piece under both names.
#include <gtest/gtest.h>

#include "tests/exfat/exfat_test_support.h"
#include "tests/ntfs/ntfs_reading.h"

namespace {

using fatfault::Quote;

struct Shape {
  const char* Name;
  bool GapAfterHead;  // the clusters right after the head are free
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.Name; }

// mkntfs, then through ntfs-3g: A.bin's head, a 24-cluster file g1, A.bin's tail, four pairs of
// 24-cluster files g and k, A.bin's second name, the rest of the volume filled, the g files deleted.
// The files' bytes are kept in src/ for the comparison.
bool BuildImage(const fatfault::ScratchDir& dir, const std::string& image, bool gapAfterHead, std::string* error) {
  const std::string src = Quote(dir.File("src")), mnt = Quote(dir.File("mnt"));
  std::string script = "set -e; mkdir -p " + src + " " + mnt + "; cd " + src +
                       "; head -c 1048576 /dev/urandom > head; head -c 65536 /dev/urandom > tail;"
                       " cat head tail > A.bin; head -c 41943040 /dev/urandom > fill.bin;"
                       " for f in g1 g2 k2 g3 k3 g4 k4 g5 k5; do head -c 98304 /dev/urandom > $f; done;"
                       " truncate -s 32M " +
                       Quote(image) + "; mkntfs -q -F -f -c 4096 " + Quote(image) + " >/dev/null 2>&1; ntfs-3g " +
                       Quote(image) + " " + mnt + "; m=" + mnt +
                       "; cat head > $m/A.bin; sync; cat g1 > $m/g1.bin; sync; cat tail >> $m/A.bin; sync;"
                       " for i in 2 3 4 5; do cat g$i > $m/g$i.bin; sync; cat k$i > $m/k$i.bin; sync; done;"
                       " mkdir $m/d; ln $m/A.bin \"$m/d/other name of A.bin\"; cat fill.bin > $m/fill.bin 2>/dev/null"
                       " || true; sync; for i in " +
                       std::string(gapAfterHead ? "1 " : "") + "2 3 4 5; do rm $m/g$i.bin; done; umount " + mnt;
  const fatfault::CommandResult built = fatfault::RunCommand("bash -c " + Quote(script));
  if (built.Status != 0) *error = built.Output;
  return built.Status == 0;
}

// Every file's bytes through a fresh read-only mount against what was written; the filler only as
// far as it went.
std::string Differences(const fatfault::ScratchDir& dir, const std::string& image, bool gapAfterHead) {
  const std::string src = Quote(dir.File("src")), mnt = Quote(dir.File("mnt"));
  std::string script = "ntfs-3g -o ro " + Quote(image) + " " + mnt + " || exit 2; cd " + src + "; m=" + mnt +
                       "; r=0; for f in A.bin \"d/other name of A.bin\" " + (gapAfterHead ? "" : "g1.bin ") +
                       "k2.bin k3.bin k4.bin k5.bin; do b=$(basename \"$f\"); b=${b#other name of }; b=${b%.bin};"
                       " [ \"$b\" = A ] && b=A.bin; cmp \"$b\" \"$m/$f\" || r=1; done;"
                       " cmp -n $(stat -c %s $m/fill.bin) fill.bin $m/fill.bin || r=1; umount " +
                       mnt + "; exit $r";
  const fatfault::CommandResult r = fatfault::RunCommand("bash -c " + Quote(script));
  return r.Status == 0 ? "" : r.Output + " (status " + std::to_string(r.Status) + ")";
}

class NtfsHardLink : public ::testing::TestWithParam<Shape> {};

TEST_P(NtfsHardLink, EveryActionEndsAndLeavesTheFileWholeUnderBothNames) {
  if (!ntfstest::FuseAvailable()) GTEST_SKIP() << "skipped: no FUSE for ntfs-3g here";
  const Shape shape = GetParam();
  fatfault::ScratchDir dir;
  const std::string base = dir.File("base.img");
  std::string error;
  ASSERT_TRUE(BuildImage(dir, base, shape.GapAfterHead, &error)) << error;
  const std::vector<std::string> names = {"A.bin", "d/other name of A.bin"};
  ntfstest::VolumeReading before;
  ASSERT_TRUE(ntfstest::Read(base, names, &before, &error)) << error;
  ASSERT_EQ(before.Items.size(), 2u);
  ASSERT_EQ(before.Items[0].Fragments, 2u) << "the image should hold A.bin in two pieces";

  for (const char* action : {"-a 2", "-a 4"}) {
    SCOPED_TRACE(action);
    const std::string image = dir.File(std::string("run") + (action + 3) + ".img");
    ASSERT_TRUE(fatfault::CopySparse(base, image));
    int status = 0;
    // Before the mend the tail went round three gaps for ever: the timeout ends such a run.
    const std::string out = exfattest::RunCmd(std::string(action) + " -d 6 " + Quote(image), &status,
                                              "XDG_STATE_HOME=" + Quote(dir.File("state")) + " timeout 120");
    ASSERT_EQ(status, 0) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    const fatfault::CommandResult check = fatfault::RunCommand("ntfsresize -i -f -P " + Quote(image));
    EXPECT_EQ(check.Status, 0) << check.Output;
    EXPECT_EQ(Differences(dir, image, shape.GapAfterHead), "");
    ntfstest::VolumeReading after;
    ASSERT_TRUE(ntfstest::Read(image, names, &after, &error)) << error;
    ASSERT_EQ(after.Items.size(), 2u);
    // One record: both names read the same runs.
    EXPECT_EQ(after.Items[0].FirstLcn, after.Items[1].FirstLcn);
    EXPECT_EQ(after.Items[0].Fragments, after.Items[1].Fragments);
    if (shape.GapAfterHead) {
      EXPECT_EQ(after.Items[0].Fragments, 1u) << out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, NtfsHardLink,
                         ::testing::Values(Shape{"TailCanJoinTheHead", true}, Shape{"NoGapNextToTheHead", false}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.Name); });

}  // namespace
