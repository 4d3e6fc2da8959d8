// SPDX-License-Identifier: GPL-2.0-or-later
// The dry run's copy-on-write layer: reads see every write, at any offset and length, while the
// device below keeps its bytes.
#include "platform/posix/overlay_device.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(OverlayDevice, ReadsSeeTheWritesAndTheDeviceBelowStaysAsItWas) {
  // An odd size, so that the last sector is a part of one.
  const size_t size = 64 * 1024 + 300;
  auto bytes = std::make_shared<std::vector<uint8_t>>(size);
  for (size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::vector<uint8_t> original = *bytes;
  std::string error;
  std::shared_ptr<posix::BlockDevice> overlay =
      posix::MakeOverlayDevice(posix::MakeMemoryDevice(bytes, 0, size, true), &error);
  ASSERT_TRUE(overlay) << error;
  EXPECT_FALSE(overlay->IsReadOnly());
  EXPECT_EQ(overlay->Size(), size);

  std::vector<uint8_t> expected = original;
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    // Within a sector, across sectors, whole sectors, up to the very end.
    const size_t at = random() % size;
    const size_t length = 1 + random() % std::min<size_t>(3000, size - at);
    std::vector<uint8_t> data(length);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    ASSERT_EQ(overlay->Write(at, data.data(), length), 0u);
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<ptrdiff_t>(at));

    const size_t from = random() % size;
    const size_t count = 1 + random() % (size - from);
    std::vector<uint8_t> seen(count);
    ASSERT_EQ(overlay->Read(from, seen.data(), count), 0u);
    ASSERT_TRUE(std::equal(seen.begin(), seen.end(), expected.begin() + static_cast<ptrdiff_t>(from)))
        << "round " << round << " reading " << from << "+" << count;
  }
  std::vector<uint8_t> whole(size);
  ASSERT_EQ(overlay->Read(0, whole.data(), size), 0u);
  EXPECT_EQ(whole, expected);
  EXPECT_EQ(*bytes, original);
  EXPECT_NE(overlay->Read(size - 10, whole.data(), 20), 0u);  // past the end, as below
}

}  // namespace
