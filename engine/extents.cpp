// SPDX-License-Identifier: GPL-2.0-or-later
// Reading an item's extent list through FSCTL_GET_RETRIEVAL_POINTERS, and the analysis totals.
#include "engine/extents.h"

#include <cstddef>
#include <cstring>

#include "engine/hooks.h"
#include "engine/item_tree.h"
#include "engine/messages.h"

namespace {

// Opens files and directories, rebuilds an item's linked list of extents from the file system's
// answers, and adds items to the run's totals. ReadExtentList discards the old list, then builds
// the new one and SizeInClusters together. The count functions read both, so their figures are
// only as current as the last read. Handles from OpenItem are left for the caller to close.
constexpr int ExtentsPerRequest = 100;
// At 100 extents an answer, an item is given up after 100,000 extents.
constexpr int RequestsPerItem = 1000;

// The answer buffer: the header and room for 100 extents, 1616 bytes in all.
union RetrievalAnswer {
  RETRIEVAL_POINTERS_BUFFER Header;
  unsigned char Bytes[16 + ExtentsPerRequest * 16];
};
static_assert(sizeof(RetrievalAnswer) == 1616);
// The copy loop reads 16-byte pairs from this offset, so Bytes has room for 100 of them only while
// the header takes 16.
static_assert(offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) == 16);

}  // namespace

HANDLE OpenItem(ItemRecord* item) {
  const DWORD access = item->IsDirectory ? GENERIC_READ : FILE_READ_ATTRIBUTES;
  // CreateFileW opens a directory only with backup semantics.
  const DWORD flags = item->IsDirectory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_FLAG_NO_BUFFERING;
  HANDLE handle = CreateFileW(item->Path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    // Taken at once, because later calls may overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (DebugLevel.load() >= 4) {
      ReportLevel(4, nullptr, "Could not open '%s': %s", NarrowText(item->Path).c_str(),
                  SystemErrorText(error).c_str());
    }
    return nullptr;
  }
  return handle;
}

void FreeExtents(ItemRecord* item) {
  for (Extent* extent = item->Extents; extent != nullptr;) {
    Extent* next = extent->Next;
    delete extent;
    extent = next;
  }
  item->Extents = nullptr;
}

// False covers both a failed read and one given up; either may leave a partial list and size on
// the item.
bool GetExtents(ItemRecord* item, HANDLE handle) { return ReadExtentList(item, handle) == ExtentRead::Complete; }

ExtentRead ReadExtentList(ItemRecord* item, HANDLE handle) {
  FreeExtents(item);
  item->SizeInClusters = 0;
  // Per-extent lines are many: skip their formatting unless they are shown.
  const bool verbose = DebugLevel.load() >= 4;
  if (verbose) ReportLevel(4, nullptr, "Getting cluster bitmap: %s", NarrowText(item->Path).c_str());

  RetrievalAnswer answer;
  // Points at the link to fill next, so appending needs neither a walk nor a special case for the
  // first extent.
  Extent** tail = &item->Extents;
  uint64_t vcn = 0;
  DWORD error = 0;
  for (int requests = 0;; requests++) {
    // Also ends a read whose answers promise more data but bring no extents, since vcn would then
    // stay the same.
    if (requests == RequestsPerItem) {
      ReportLevel(0, item, "FSCTL_GET_RETRIEVAL_POINTERS error: Infinite loop");
      return ExtentRead::TooMany;
    }
    STARTING_VCN_INPUT_BUFFER start;
    start.StartingVcn.QuadPart = static_cast<LONGLONG>(vcn);
    DWORD returned = 0;
    // Without the reset, an earlier ERROR_MORE_DATA would keep the loop going after the last,
    // successful answer.
    error = 0;
    if (!DeviceIoControl(handle, FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof start, &answer, sizeof answer, &returned,
                         nullptr)) {
      error = GetLastError();
      // ERROR_MORE_DATA still comes with a filled buffer, so its extents are taken before the next
      // request.
      if (error != ERROR_MORE_DATA) break;
    }
    // A count beyond the buffer would read past it.
    DWORD count = answer.Header.ExtentCount;
    if (count > ExtentsPerRequest) count = ExtentsPerRequest;
    for (DWORD i = 0; i < count; i++) {
      int64_t pair[2];  // NextVcn, Lcn
      std::memcpy(pair, answer.Bytes + offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) + i * sizeof pair, sizeof pair);
      const uint64_t nextVcn = static_cast<uint64_t>(pair[0]);
      // A run without clusters comes as -1, which the cast turns into VirtualLcn.
      const uint64_t lcn = static_cast<uint64_t>(pair[1]);
      if (verbose) {
        if (lcn == VirtualLcn) {
          ReportLevel(4, nullptr, "Extent (virtual): Vcn=%llu, NextVcn=%llu", static_cast<unsigned long long>(vcn),
                      static_cast<unsigned long long>(nextVcn));
        } else {
          ReportLevel(4, nullptr, "Extent: Lcn=%llu, Vcn=%llu, NextVcn=%llu", static_cast<unsigned long long>(lcn),
                      static_cast<unsigned long long>(vcn), static_cast<unsigned long long>(nextVcn));
        }
      }
      // Runs ending at VCN 4, 10 and 12, the middle one virtual, give 4 + 2 = 6 clusters.
      if (lcn != VirtualLcn) item->SizeInClusters += nextVcn - vcn;
      *tail = new Extent{lcn, nextVcn, nullptr};
      tail = &(*tail)->Next;
      vcn = nextVcn;
    }
    if (error != ERROR_MORE_DATA) break;
  }
  // End of file means no extents from the requested VCN on, so an item without any is complete
  // with size 0.
  if (error == 0 || error == ERROR_HANDLE_EOF) return ExtentRead::Complete;
  ReportLevel(3, nullptr, "Cannot process clustermap of '%s': %s", NarrowText(item->Path).c_str(),
              SystemErrorText(error).c_str());
  return ExtentRead::Failed;
}

void CountWalkedItem(DefragState* state, const ItemRecord* item) {
  state->FilesAnalyzed++;
  state->BytesAnalyzed += item->SizeInBytes;
  state->ClustersAnalyzed += item->SizeInClusters;
  if (IsFragmented(item)) {
    state->FragmentedItems++;
    state->FragmentedBytes += item->SizeInBytes;
    state->FragmentedClusters += item->SizeInClusters;
  }
  state->StepWorkDone += item->SizeInClusters;
}

// Unlike CountWalkedItem, leaves the fragmentation totals alone even when the item is in pieces.
void CountMetafile(DefragState* state, const ItemRecord* item) {
  state->FilesAnalyzed++;
  state->BytesAnalyzed += item->SizeInBytes;
  state->ClustersAnalyzed += item->SizeInClusters;
  state->StepWorkDone += item->SizeInClusters;
}
