// SPDX-License-Identifier: GPL-2.0-or-later
// DeviceIoControl: the volume control codes the engine uses, answered by the volume providers with
// the buffer layouts, rounding and ERROR_MORE_DATA chunking of Windows.
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/posix/drive_model.h"
#include "platform/posix/volume_stop.h"

using namespace posix;
using namespace posix::host;

namespace {

constexpr DWORD BitmapHeader = offsetof(VOLUME_BITMAP_BUFFER, Buffer);
constexpr DWORD PointersHeader = offsetof(RETRIEVAL_POINTERS_BUFFER, Extents);
constexpr DWORD PointerSize = sizeof(RETRIEVAL_POINTERS_BUFFER::Extents[0]);
static_assert(BitmapHeader == 16 && PointersHeader == 16 && PointerSize == 16);

DWORD IsMounted(const VolumeHandle& volume) { return volume.Volume.Slot.Provider->IsMounted() ? 0 : ERROR_NOT_READY; }

DWORD NtfsData(const VolumeHandle& volume, LPVOID out, DWORD outSize, DWORD* returned) {
  if (out == nullptr || outSize < sizeof(NTFS_VOLUME_DATA_BUFFER)) return ERROR_INSUFFICIENT_BUFFER;
  NTFS_VOLUME_DATA_BUFFER data{};
  if (DWORD error = volume.Volume.Slot.Provider->NtfsVolumeData(&data)) return error;
  std::memcpy(out, &data, sizeof data);
  *returned = sizeof data;
  return 0;
}

// The allocation bitmap from a cluster: the start is rounded down to a whole bitmap byte, as NTFS
// does, and an answer that stops before the end of the volume says ERROR_MORE_DATA.
DWORD VolumeBitmap(const VolumeHandle& volume, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned) {
  if (in == nullptr || inSize < sizeof(STARTING_LCN_INPUT_BUFFER)) return ERROR_INVALID_PARAMETER;
  if (out == nullptr || outSize < BitmapHeader) return ERROR_INSUFFICIENT_BUFFER;
  STARTING_LCN_INPUT_BUFFER request;
  std::memcpy(&request, in, sizeof request);
  VolumeProvider* provider = volume.Volume.Slot.Provider.get();
  const uint64_t total = provider->TotalClusters();
  if (request.StartingLcn.QuadPart < 0 || static_cast<uint64_t>(request.StartingLcn.QuadPart) >= total)
    return ERROR_INVALID_PARAMETER;
  const uint64_t start = static_cast<uint64_t>(request.StartingLcn.QuadPart) & ~uint64_t{7};
  const uint64_t remaining = total - start;
  const uint64_t room = static_cast<uint64_t>(outSize - BitmapHeader) * 8;

  auto* bytes = static_cast<uint8_t*>(out);
  uint64_t supplied = remaining < room ? remaining : room;
  if (supplied > 0) {
    // The provider writes straight into the caller's buffer, which holds (supplied + 7) / 8 bytes.
    uint8_t* bits = bytes + BitmapHeader;
    const uint64_t asked = supplied;
    if (DWORD error = provider->ReadBitmap(start, &supplied, bits)) return error;
    if (supplied > asked) supplied = asked;
    // An answer before the end must end on a whole byte, or the next request would start inside it.
    if (supplied < remaining) supplied &= ~uint64_t{7};
    if (supplied == 0 && room >= 8) return ERROR_INVALID_DATA;
    // Bits past the volume's end are left clear.
    if (supplied % 8 != 0) bits[supplied / 8] &= static_cast<uint8_t>((1u << (supplied % 8)) - 1);
  }
  VOLUME_BITMAP_BUFFER header{};
  header.StartingLcn.QuadPart = static_cast<LONGLONG>(start);
  header.BitmapSize.QuadPart = static_cast<LONGLONG>(remaining);
  std::memcpy(bytes, &header, BitmapHeader);
  *returned = BitmapHeader + static_cast<DWORD>((supplied + 7) / 8);
  return supplied < remaining ? ERROR_MORE_DATA : 0;
}

// An item's runs from a VCN, as many as the buffer holds; ERROR_MORE_DATA when runs remain.
DWORD RetrievalPointers(const ItemHandle& item, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned) {
  if (in == nullptr || inSize < sizeof(STARTING_VCN_INPUT_BUFFER)) return ERROR_INVALID_PARAMETER;
  if (out == nullptr || outSize < sizeof(RETRIEVAL_POINTERS_BUFFER)) return ERROR_INSUFFICIENT_BUFFER;
  STARTING_VCN_INPUT_BUFFER request;
  std::memcpy(&request, in, sizeof request);
  if (request.StartingVcn.QuadPart < 0) return ERROR_INVALID_PARAMETER;
  const size_t maxRuns = (outSize - PointersHeader) / PointerSize;

  std::vector<ExtentRun> runs;
  uint64_t firstVcn = 0;
  bool more = false;
  if (DWORD error = item.Volume.Slot.Provider->Extents(item.Node, static_cast<uint64_t>(request.StartingVcn.QuadPart),
                                                       maxRuns, &runs, &firstVcn, &more))
    return error;
  if (runs.size() > maxRuns) {
    runs.resize(maxRuns);
    more = true;
  }
  auto* bytes = static_cast<uint8_t*>(out);
  const DWORD count = static_cast<DWORD>(runs.size());
  std::memcpy(bytes + offsetof(RETRIEVAL_POINTERS_BUFFER, ExtentCount), &count, sizeof count);
  LARGE_INTEGER startingVcn;
  startingVcn.QuadPart = static_cast<LONGLONG>(firstVcn);
  std::memcpy(bytes + offsetof(RETRIEVAL_POINTERS_BUFFER, StartingVcn), &startingVcn, sizeof startingVcn);
  for (size_t i = 0; i < runs.size(); ++i) {
    LARGE_INTEGER pair[2];
    pair[0].QuadPart = static_cast<LONGLONG>(runs[i].NextVcn);
    pair[1].QuadPart = runs[i].Lcn;
    std::memcpy(bytes + PointersHeader + i * PointerSize, pair, sizeof pair);
  }
  *returned = PointersHeader + count * PointerSize;
  return more ? ERROR_MORE_DATA : 0;
}

// "Volume E: cannot be written: <why>. ..." for the first failure that turned a volume read-only.
std::string StopLine(const host::VolumeSlot& slot, DWORD error, const VolumeProvider& provider) {
  std::string why = provider.ReadOnlyReason();
  if (why.empty()) {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof(text),
                   nullptr);
    why = text;
  }
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
  std::string name = slot.Letter != 0 ? std::string(1, static_cast<char>(slot.Letter)) + ":" : std::string();
  if (name.empty())
    for (const wchar_t unit : slot.GuidName) name.push_back(static_cast<char>(unit));
  if (!why.empty() && why.back() != '.') why += ".";
  return "Volume " + name + " cannot be written: " + why +
         " It is read-only for the rest of the run; no more clusters are moved on it.";
}

// A move request goes to the provider of the volume, for an item open on that same volume.
DWORD MoveClusters(const VolumeHandle& volume, LPVOID in, DWORD inSize) {
  if (in == nullptr || inSize < sizeof(MOVE_FILE_DATA)) return ERROR_INVALID_PARAMETER;
  MOVE_FILE_DATA request;
  std::memcpy(&request, in, sizeof request);
  ItemHandle* item = HandleAs<ItemHandle>(request.FileHandle);
  if (item == nullptr) return ERROR_INVALID_HANDLE;
  if (item->Volume.Slot.Provider != volume.Volume.Slot.Provider) return ERROR_INVALID_PARAMETER;
  if (request.StartingVcn.QuadPart < 0 || request.StartingLcn.QuadPart < 0) return ERROR_INVALID_PARAMETER;
  // A volume that cannot be written ends the run's moves: each would only fail the same way.
  if (volume.Volume.Slot.ReadOnly()) {
    NoticeVolumeStop(std::string());
    return ERROR_WRITE_PROTECT;
  }
  VolumeProvider& provider = *volume.Volume.Slot.Provider;
  const DWORD error = provider.Move(item->Node, static_cast<uint64_t>(request.StartingVcn.QuadPart),
                                    static_cast<uint64_t>(request.StartingLcn.QuadPart), request.ClusterCount);
  if (error != 0 && provider.IsReadOnly()) NoticeVolumeStop(StopLine(volume.Volume.Slot, error, provider));
  return error;
}

DWORD Dispatch(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned) {
  HandleObject* object = LookupHandle(device);
  if (object == nullptr) return ERROR_INVALID_HANDLE;
  if (auto* volume = dynamic_cast<VolumeHandle*>(object)) {
    if (!volume->Volume.Slot.Provider) return ERROR_NOT_READY;
    switch (code) {
      case FSCTL_IS_VOLUME_MOUNTED:
        return IsMounted(*volume);
      case FSCTL_GET_NTFS_VOLUME_DATA:
        return NtfsData(*volume, out, outSize, returned);
      case FSCTL_GET_VOLUME_BITMAP:
        return VolumeBitmap(*volume, in, inSize, out, outSize, returned);
      case FSCTL_MOVE_FILE:
        return MoveClusters(*volume, in, inSize);
      case FSCTL_GET_RETRIEVAL_POINTERS:
        return ERROR_INVALID_PARAMETER;
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }
  if (auto* item = dynamic_cast<ItemHandle*>(object)) {
    switch (code) {
      case FSCTL_GET_RETRIEVAL_POINTERS:
        return RetrievalPointers(*item, in, inSize, out, outSize, returned);
      case FSCTL_IS_VOLUME_MOUNTED:
      case FSCTL_GET_NTFS_VOLUME_DATA:
      case FSCTL_GET_VOLUME_BITMAP:
      case FSCTL_MOVE_FILE:
        return ERROR_INVALID_PARAMETER;
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }
  return ERROR_INVALID_FUNCTION;
}

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED) {
  DWORD ignored = 0;
  DWORD* count = returned != nullptr ? returned : &ignored;
  *count = 0;
  const DWORD error = Dispatch(device, code, in, inSize, out, outSize, count);
  SetLastError(error);
  // ERROR_MORE_DATA fails the call, yet the buffer holds a valid part of the answer.
  return error == 0 ? TRUE : FALSE;
}
