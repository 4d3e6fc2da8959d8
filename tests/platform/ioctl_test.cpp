// SPDX-License-Identifier: GPL-2.0-or-later
// The volume control codes: bitmap answers rounded to whole bytes and cut into ERROR_MORE_DATA
// chunks, retrieval pointers in batches, NTFS data, and move requests handed to the right volume.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/drives.h"
#include "platform/win_api.h"
#include "tests/support/bitmap_volume.h"
#include "tests/support/memory_host.h"

namespace {

// Sends control codes through DeviceIoControl to volumes held in memory and compares the raw
// answers and error codes with values worked out by hand. The bitmap tests fill a volume with a
// repeatable pattern and compare what comes back through the handle with the volume's own state.
// The item tests mount four volumes from fixture text, then read runs and request moves through
// file and volume handles. Small helpers turn the output bytes into structs and fold success into
// error 0, so that a test compares one value. Both fixtures close their handles before they reset
// the host.
HANDLE OpenVolume(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

HANDLE OpenFile(const wchar_t* name) {
  return CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
}

// On an error other than ERROR_MORE_DATA the LCN, the size and Bits keep their defaults. Bits
// leaves out the 16-byte header and therefore holds Returned - 16 bytes.
struct BitmapAnswer {
  DWORD Error = 0;  // 0 for success
  int64_t StartingLcn = 0;
  int64_t BitmapSize = 0;
  DWORD Returned = 0;
  std::vector<uint8_t> Bits;
};

BitmapAnswer AskBitmap(HANDLE volume, int64_t start, DWORD outSize, DWORD inSize = 8) {
  STARTING_LCN_INPUT_BUFFER input;
  input.StartingLcn.QuadPart = start;
  // Eight bytes beyond outSize start as 0xEE. The first of them is the guard checked below.
  std::vector<uint8_t> out(outSize + 8, 0xEE);
  BitmapAnswer answer;
  if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &input, inSize, out.data(), outSize, &answer.Returned, nullptr))
    answer.Error = GetLastError();
  // ERROR_MORE_DATA comes with a FALSE return but a filled buffer, so it is parsed like a success.
  // Otherwise a partial answer would look empty.
  if (answer.Error == 0 || answer.Error == ERROR_MORE_DATA) {
    VOLUME_BITMAP_BUFFER header;
    // Copies the two 64-bit fields and no more: VOLUME_BITMAP_BUFFER also declares the start of
    // the bitmap, which does not fit when outSize is 16.
    std::memcpy(&header, out.data(), 16);
    answer.StartingLcn = header.StartingLcn.QuadPart;
    answer.BitmapSize = header.BitmapSize.QuadPart;
    answer.Bits.assign(out.begin() + 16, out.begin() + answer.Returned);
    EXPECT_EQ(out[outSize], 0xEE) << "written past the buffer";
  }
  return answer;
}

class BitmapTest : public testing::Test {
 protected:
  // Resets the host first, so that a test can mount again on C: with new settings. A chunk of 0
  // sets no limit of the provider's own.
  void Mount(uint64_t clusters, uint64_t chunk = 0) {
    posix::ResetHost();
    volume_ = std::make_shared<testsupport::BitmapVolume>(clusters);
    // The fixed seed gives the same pattern on every run, with about a third of the clusters used.
    std::mt19937 random(7);
    for (uint64_t lcn = 0; lcn < clusters; ++lcn) volume_->SetUsed(lcn, lcn + 1, random() % 3 == 0);
    volume_->ChunkClusters = chunk;
    ASSERT_EQ(posix::AddDrive(L'C', DRIVE_FIXED, false, volume_), 0u);
    handle_ = OpenVolume(L"\\\\.\\C:");
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    posix::ResetHost();
  }
  // Bits count from StartingLcn, lowest bit first. With StartingLcn 8, cluster 13 has index 5,
  // which is bit 5 of byte 0. The caller must pass a cluster that the answer covers.
  bool BitOf(const BitmapAnswer& answer, uint64_t lcn) const {
    const uint64_t index = lcn - static_cast<uint64_t>(answer.StartingLcn);
    return (answer.Bits[index / 8] >> (index % 8)) & 1;
  }

  std::shared_ptr<testsupport::BitmapVolume> volume_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(BitmapTest, RoundsTheStartDownToAWholeByteAndSaysMoreDataBeforeTheEnd) {
  Mount(1003);  // not a multiple of 8
  struct Case {
    int64_t start;
    DWORD outSize;
    DWORD error;
    int64_t startingLcn;
    DWORD bytes;
  };
  // The room for bitmap bytes is outSize - 16, and success means that the answer reaches the end
  // of the volume. Start 13 with 24 bytes rounds down to 8 and covers clusters 8 to 71, so more
  // data is left. Start 1002 with 17 bytes rounds to 1000, and its one byte holds the last three
  // clusters, so it succeeds.
  const Case cases[] = {
      {0, 24, ERROR_MORE_DATA, 0, 8},  // the size probe: 64 clusters
      {13, 24, ERROR_MORE_DATA, 8, 8},
      {7, 16 + 32768, 0, 0, 126},
      {999, 16 + 32768, 0, 992, 2},  // 11 clusters, the last byte only partly
      {1002, 17, 0, 1000, 1},
      {1000, 16, ERROR_MORE_DATA, 1000, 0},  // no room for a byte
      {1003, 24, ERROR_INVALID_PARAMETER, 0, 0},
      {-1, 24, ERROR_INVALID_PARAMETER, 0, 0},
      {0, 15, ERROR_INSUFFICIENT_BUFFER, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " out " + std::to_string(c.outSize));
    const BitmapAnswer answer = AskBitmap(handle_, c.start, c.outSize);
    EXPECT_EQ(answer.Error, c.error);
    if (c.error != 0 && c.error != ERROR_MORE_DATA) continue;
    EXPECT_EQ(answer.StartingLcn, c.startingLcn);
    EXPECT_EQ(answer.BitmapSize, 1003 - c.startingLcn);  // clusters from StartingLcn to the end
    EXPECT_EQ(answer.Returned, 16 + c.bytes);
    // Goes through whole bytes, padding included. From 0 the 126 bytes hold 1008 bits, and the 5
    // bits behind cluster 1002 must be clear.
    for (uint64_t i = 0; i < uint64_t{c.bytes} * 8; ++i) {
      const uint64_t lcn = static_cast<uint64_t>(c.startingLcn) + i;
      if (lcn < 1003) {
        EXPECT_EQ(BitOf(answer, lcn), volume_->IsUsed(lcn)) << lcn;
      } else {
        EXPECT_FALSE(BitOf(answer, lcn)) << "a bit past the end of the volume: " << lcn;
      }
    }
  }
  // The input is one byte shorter than the 8-byte starting LCN, while the start and the output
  // size would be accepted.
  STARTING_LCN_INPUT_BUFFER input{};
  uint8_t out[24];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(handle_, FSCTL_GET_VOLUME_BITMAP, &input, 7, out, 24, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(BitmapTest, AWalkFromTheFirstUnreadClusterAssemblesTheWholeBitmap) {
  // Chunks of the provider that end inside a byte are cut back to the byte.
  for (uint64_t chunk : {uint64_t{0}, uint64_t{12}, uint64_t{64}, uint64_t{1000}}) {
    for (DWORD outSize : {DWORD{24}, DWORD{16 + 100}, DWORD{16 + 32768}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " out " + std::to_string(outSize));
      Mount(300001, chunk);
      std::vector<bool> seen;
      uint64_t next = 0;
      int requests = 0;
      for (;;) {
        // Stops a walk that makes no progress. The longest regular one gets 8 clusters an answer
        // from the 12-cluster chunk and takes 37,501 requests.
        ASSERT_LT(++requests, 100000);
        const BitmapAnswer answer = AskBitmap(handle_, static_cast<int64_t>(next), outSize);
        ASSERT_TRUE(answer.Error == 0 || answer.Error == ERROR_MORE_DATA) << answer.Error;
        ASSERT_EQ(static_cast<uint64_t>(answer.StartingLcn), next & ~uint64_t{7});
        ASSERT_EQ(static_cast<uint64_t>(answer.StartingLcn + answer.BitmapSize), 300001u);
        // The last byte may carry padding bits, so the count is capped by the clusters left. With
        // the largest buffer and no chunk, the second answer has 4,733 bytes, or 37,864 bits, for
        // 37,857 clusters.
        const uint64_t covered = std::min<uint64_t>((answer.Returned - 16) * 8, answer.BitmapSize);
        for (uint64_t lcn = next; lcn < static_cast<uint64_t>(answer.StartingLcn) + covered; ++lcn)
          seen.push_back(BitOf(answer, lcn));
        next = static_cast<uint64_t>(answer.StartingLcn) + covered;
        // The end is tested before the whole-byte rule, because the final answer may stop inside a
        // byte: 300,001 leaves one cluster over.
        if (answer.Error == 0) break;
        ASSERT_EQ(covered % 8, 0u);
      }
      ASSERT_EQ(seen.size(), 300001u);
      for (uint64_t lcn = 0; lcn < 300001; ++lcn) ASSERT_EQ(seen[lcn], volume_->IsUsed(lcn)) << lcn;
      if (chunk == 0 && outSize == 16 + 32768) {
        EXPECT_EQ(requests, 2);  // 262,144 clusters an answer
      }
    }
  }
}

TEST_F(BitmapTest, AFailingReadIsTheAnswer) {
  Mount(100);
  volume_->FailWith = ERROR_READ_FAULT;
  EXPECT_EQ(AskBitmap(handle_, 0, 24).Error, static_cast<DWORD>(ERROR_READ_FAULT));
}

// A memory volume with files for the item and move codes.
std::string ManyExtents(int count) {
  // Leaves a cluster between the runs so that no two can be joined. A count of 3 gives
  // 1000+1,1002+1,1004+1.
  std::string runs;
  for (int i = 0; i < count; ++i) runs += (i ? "," : "") + std::to_string(1000 + 2 * i) + "+1";
  return runs;
}

class ItemCodesTest : public testing::Test {
 protected:
  void SetUp() override {
    posix::ResetHost();
    // The runs of the files do not overlap, and \many ends at cluster 1498, which keeps 3000 and
    // up free as a target for moves. In \sparse the hole covers VCNs 4 to 9.
    system_ =
        testsupport::MountMemory(L'C',
                                 "volume clusters=4000 bytes-per-cluster=4096\n"
                                 "ntfs mft-start=100 mft-valid=409600 mft-zone-start=200 mft-zone-end=300 mirror=2000\n"
                                 "file \\many extents=" +
                                     ManyExtents(250) +
                                     "\n"
                                     "file \\sparse extents=10+4,virtual:6,20+2\n"
                                     "file \\empty\n"
                                     "file \\broken extents=30+1 extents-error=ERROR_CRC\n"
                                     "file \\stuck extents=40+2 move-error=ERROR_ACCESS_DENIED\n"
                                     "file \\plain extents=50+3\n");
    data_ = testsupport::MountMemory(L'E', "volume clusters=100 fs=FAT16\nfile \\x extents=5+2\n");
    readOnly_ = testsupport::MountMemory(L'F', "volume clusters=100\nfile \\y extents=5+2\n", DRIVE_FIXED, 1);
    hidden_ = testsupport::MountMemory(L'G', "volume clusters=100 not-mounted\n");
    ASSERT_TRUE(system_ && data_ && readOnly_ && hidden_);
    volume_ = OpenVolume(L"\\\\.\\C:");
    ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    for (HANDLE handle : opened_) CloseHandle(handle);
    CloseHandle(volume_);
    posix::ResetHost();
  }
  // Remembers the handle for TearDown, so a test must not close it itself. A failed open is
  // recorded with EXPECT because ASSERT needs a function that returns void.
  HANDLE Open(const wchar_t* name, bool volume = false) {
    HANDLE handle = volume ? OpenVolume(name) : OpenFile(name);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << testing::PrintToString(std::wstring(name));
    opened_.push_back(handle);
    return handle;
  }

  // NextVcn is the exclusive end of a run, so the length is the difference from the run before, or
  // from StartingVcn for the first. A hole has Lcn -1.
  struct Batch {
    DWORD Error = 0;
    int64_t StartingVcn = 0;
    std::vector<std::pair<int64_t, int64_t>> Extents;  // NextVcn, Lcn
  };
  // The default size holds the 16-byte header and 100 pairs of 16 bytes. Errors other than
  // ERROR_MORE_DATA return a batch without extents.
  static Batch Pointers(HANDLE item, int64_t vcn, DWORD outSize = 1616) {
    STARTING_VCN_INPUT_BUFFER input;
    input.StartingVcn.QuadPart = vcn;
    std::vector<uint8_t> out(outSize, 0);
    DWORD returned = 0;
    Batch batch;
    if (!DeviceIoControl(item, FSCTL_GET_RETRIEVAL_POINTERS, &input, sizeof input, out.data(), outSize, &returned,
                         nullptr))
      batch.Error = GetLastError();
    if (batch.Error != 0 && batch.Error != ERROR_MORE_DATA) return batch;
    DWORD count = 0;
    std::memcpy(&count, out.data(), 4);
    LARGE_INTEGER starting;
    // The 32-bit count is followed by 4 bytes of padding, which puts the starting VCN at offset 8
    // and the first pair at 16.
    std::memcpy(&starting, out.data() + 8, 8);
    batch.StartingVcn = starting.QuadPart;
    EXPECT_EQ(returned, 16 + count * 16);
    for (DWORD i = 0; i < count; ++i) {
      LARGE_INTEGER pair[2];
      std::memcpy(pair, out.data() + 16 + i * 16, 16);
      batch.Extents.push_back({pair[0].QuadPart, pair[1].QuadPart});
    }
    return batch;
  }

  // Folds the result into one code, 0 for success. inSize can be cut to send an incomplete
  // request, and a handle of the wrong kind can be passed in either place.
  DWORD Move(HANDLE volume, HANDLE item, int64_t vcn, int64_t lcn, DWORD count, DWORD inSize = sizeof(MOVE_FILE_DATA)) {
    MOVE_FILE_DATA request{};
    request.FileHandle = item;
    request.StartingVcn.QuadPart = vcn;
    request.StartingLcn.QuadPart = lcn;
    request.ClusterCount = count;
    DWORD returned = 0;
    return DeviceIoControl(volume, FSCTL_MOVE_FILE, &request, inSize, nullptr, 0, &returned, nullptr) ? 0
                                                                                                      : GetLastError();
  }

  std::shared_ptr<posix::MemoryVolume> system_, data_, readOnly_, hidden_;
  HANDLE volume_ = INVALID_HANDLE_VALUE;
  std::vector<HANDLE> opened_;
};

TEST_F(ItemCodesTest, RetrievalPointersComeInBatchesThatTheBufferHolds) {
  HANDLE many = Open(L"C:\\many");
  // 250 extents in three requests: from 0, from the 100th NextVcn, from the 200th.
  int64_t vcn = 0;
  std::vector<std::pair<int64_t, int64_t>> all;
  std::vector<int64_t> starts;
  for (int request = 0; request < 3; ++request) {
    const Batch batch = Pointers(many, vcn);
    EXPECT_EQ(batch.Error, request < 2 ? static_cast<DWORD>(ERROR_MORE_DATA) : 0u);
    EXPECT_EQ(batch.StartingVcn, vcn);
    EXPECT_EQ(batch.Extents.size(), request < 2 ? 100u : 50u);
    starts.push_back(vcn);
    all.insert(all.end(), batch.Extents.begin(), batch.Extents.end());
    // NextVcn of the last run is the first VCN not yet answered, so the next request continues
    // there without a gap.
    vcn = batch.Extents.back().first;
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 100, 200}));
  ASSERT_EQ(all.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(all[i], (std::pair<int64_t, int64_t>{i + 1, 1000 + 2 * i}));
  EXPECT_EQ(Pointers(many, 250).Error, static_cast<DWORD>(ERROR_HANDLE_EOF));

  // The smallest buffer holds one extent; a smaller one none.
  const Batch one = Pointers(many, 0, 32);
  EXPECT_EQ(one.Error, static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(one.Extents.size(), 1u);
  EXPECT_EQ(Pointers(many, 0, 31).Error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(Pointers(many, -1).Error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // A batch starts with the run that holds the VCN asked for; holes come back as virtual runs.
  HANDLE sparse = Open(L"C:\\sparse");
  // VCN 5 is inside the hole, so the answer goes back to VCN 4, where the hole starts.
  const Batch middle = Pointers(sparse, 5);
  EXPECT_EQ(middle.Error, 0u);
  EXPECT_EQ(middle.StartingVcn, 4);
  EXPECT_EQ(middle.Extents, (std::vector<std::pair<int64_t, int64_t>>{{10, -1}, {12, 20}}));

  EXPECT_EQ(Pointers(Open(L"C:\\empty"), 0).Error, static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(Pointers(Open(L"C:\\broken"), 0).Error, static_cast<DWORD>(ERROR_CRC));
  EXPECT_EQ(Pointers(volume_, 0).Error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));  // not on a volume handle
}

TEST_F(ItemCodesTest, TheFixtureCanCutRetrievalAnswersIntoSmallBatches) {
  system_->SetExtentBatch(3);
  HANDLE many = Open(L"C:\\many");
  int requests = 0;
  int64_t vcn = 0;
  DWORD error = ERROR_MORE_DATA;
  while (error == ERROR_MORE_DATA && requests < 1000) {
    const Batch batch = Pointers(many, vcn);
    error = batch.Error;
    ASSERT_LE(batch.Extents.size(), 3u);
    vcn = batch.Extents.back().first;
    ++requests;
  }
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(vcn, 250);
  // 83 answers of 3 runs make 249, and one more brings the last run.
  EXPECT_EQ(requests, 84);
}

TEST_F(ItemCodesTest, NtfsDataAndMountedState) {
  NTFS_VOLUME_DATA_BUFFER data{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume_, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof data, &returned, nullptr));
  EXPECT_EQ(returned, 96u);
  EXPECT_EQ(data.BytesPerCluster, 4096u);
  EXPECT_EQ(data.MftStartLcn.QuadPart, 100);
  EXPECT_EQ(data.MftValidDataLength.QuadPart, 409600);
  EXPECT_EQ(data.MftZoneStart.QuadPart, 200);
  EXPECT_EQ(data.MftZoneEnd.QuadPart, 300);
  EXPECT_EQ(data.Mft2StartLcn.QuadPart, 2000);
  EXPECT_EQ(data.TotalClusters.QuadPart, 4000);
  EXPECT_FALSE(DeviceIoControl(volume_, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, 95, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // E: is FAT16 and its fixture has no ntfs line, so the volume has no NTFS data to give.
  HANDLE fat = Open(L"\\\\.\\E:", true);
  EXPECT_FALSE(DeviceIoControl(fat, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &data, sizeof data, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

  EXPECT_TRUE(DeviceIoControl(volume_, FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_FALSE(
      DeviceIoControl(Open(L"\\\\.\\G:", true), FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_FALSE(DeviceIoControl(volume_, 0x00090000, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(ItemCodesTest, MovesGoToTheProviderOfTheVolumeThatHoldsTheItem) {
  HANDLE plain = Open(L"C:\\plain");
  EXPECT_EQ(Move(volume_, plain, 0, 3000, 3), 0u);
  EXPECT_EQ(system_->RunsText(L"\\plain"), "3000+3");
  ASSERT_EQ(system_->Moves().size(), 1u);
  EXPECT_EQ(system_->Moves()[0].Vcn, 0u);
  EXPECT_EQ(system_->Moves()[0].Lcn, 3000u);
  EXPECT_EQ(system_->Moves()[0].Count, 3u);

  // The provider's own refusal is the answer.
  EXPECT_EQ(Move(volume_, Open(L"C:\\stuck"), 0, 3100, 2), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Requests that never reach a provider.
  HANDLE other = Open(L"E:\\x");
  EXPECT_EQ(Move(volume_, other, 0, 3200, 2), static_cast<DWORD>(ERROR_INVALID_PARAMETER));  // another volume
  EXPECT_EQ(Move(volume_, reinterpret_cast<HANDLE>(0x7777), 0, 3200, 2), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The volume handle is valid but names no item, so in the item's place it counts as an invalid
  // handle. The opposite mix-up below gives ERROR_INVALID_PARAMETER.
  EXPECT_EQ(Move(volume_, volume_, 0, 3200, 2), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(Move(volume_, plain, 0, 3200, 2, 31), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Move(volume_, plain, -1, 3200, 2), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Move(volume_, plain, 0, -5, 2), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Move(plain, plain, 0, 3200, 2), static_cast<DWORD>(ERROR_INVALID_PARAMETER));  // not a volume handle
  // A drive mounted read-only refuses moves even when its volume would take them.
  EXPECT_EQ(Move(Open(L"\\\\.\\F:", true), Open(L"F:\\y"), 0, 50, 2), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  // Providers log refused moves too, so an empty log proves that the request was stopped before it
  // got there.
  EXPECT_EQ(readOnly_->Moves().size(), 0u);
  EXPECT_EQ(data_->Moves().size(), 0u);
  EXPECT_EQ(system_->RunsText(L"\\plain"), "3000+3");

  // A handle that was closed is gone.
  HANDLE closed = OpenFile(L"C:\\plain");
  // Opened with OpenFile and not with Open, so TearDown does not close it a second time.
  ASSERT_TRUE(CloseHandle(closed));
  EXPECT_EQ(Move(volume_, closed, 0, 3300, 3), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(closed, FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ItemCodesTest, HandlesKeepTheirVolumeAfterTheHostIsReset) {
  HANDLE plain = Open(L"C:\\plain");
  // Both handles were opened before the reset and must still reach their volume after it, for
  // reading runs and for moving.
  posix::ResetHost();
  EXPECT_EQ(Pointers(plain, 0).Extents, (std::vector<std::pair<int64_t, int64_t>>{{3, 50}}));
  EXPECT_EQ(Move(volume_, plain, 0, 3000, 3), 0u);
}

}  // namespace
