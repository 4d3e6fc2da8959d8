// SPDX-License-Identifier: GPL-2.0-or-later
// libntfs-3g over our BlockDevice. The library reads the device through the operations below, which
// refuse every write: the volume is mounted read-only and stays so.
#include "platform/posix/volumes/ntfs/ntfs_library.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logfile.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/volume.h>
}

namespace posix::ntfs {

// Mounts the volume through a table of device callbacks, copies its geometry, metafile runs and
// $Bitmap, and then serves items and runs from the mounted volume. Open hands this State to the
// library as the device's private pointer, so the callbacks and the NtfsLibrary methods share one
// device, one seek position and one volume. ReadTree lists folders through ntfs_readdir, whose
// callback FillEntry fills a Listing that is then turned into keyed items. Volume stays null until
// the mount succeeds, and the destructor relies on that.
struct NtfsLibrary::State {
  std::shared_ptr<BlockDevice> Device;
  int64_t Position = 0;
  ntfs_volume* Volume = nullptr;
};

namespace {

using State = NtfsLibrary::State;
State& StateOf(struct ntfs_device* dev) { return *static_cast<State*>(dev->d_private); }

// Only the access mode is checked, so a flag such as O_EXCL beside O_RDONLY still opens. The
// BlockDevice is already in State; what changes here is the library's own open and read-only
// marks.
int DeviceOpen(struct ntfs_device* dev, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;
    return -1;
  }
  NDevSetOpen(dev);
  NDevSetReadOnly(dev);
  return 0;
}
int DeviceClose(struct ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}
// Works like pread: a read across the end is cut short and one at or past it returns 0. On a
// device of 1000 bytes, 512 bytes asked at 900 give 100. Position is neither used nor moved.
s64 DevicePread(struct ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  State& state = StateOf(dev);
  const uint64_t size = state.Device->Size();
  if (offset < 0 || count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (uint64_t(offset) >= size) return 0;
  const uint64_t length = std::min<uint64_t>(uint64_t(count), size - uint64_t(offset));
  if (state.Device->Read(uint64_t(offset), buffer, size_t(length)) != 0) {
    errno = EIO;
    return -1;
  }
  return s64(length);
}
// The range is not checked here but at the next read: DevicePread refuses a negative position with
// EINVAL and returns 0 past the end.
s64 DeviceSeek(struct ntfs_device* dev, s64 offset, int whence) {
  State& state = StateOf(dev);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? state.Position : int64_t(state.Device->Size());
  state.Position = base + offset;
  return state.Position;
}
// Advances by the bytes really read, so a failed read leaves the position where it was.
s64 DeviceRead(struct ntfs_device* dev, void* buffer, s64 count) {
  const s64 done = DevicePread(dev, buffer, count, StateOf(dev).Position);
  if (done > 0) StateOf(dev).Position += done;
  return done;
}
s64 DeviceWrite(struct ntfs_device*, const void*, s64) {
  errno = EROFS;
  return -1;
}
s64 DevicePwrite(struct ntfs_device*, const void*, s64, s64) {
  errno = EROFS;
  return -1;
}
// Succeeds because every write is refused, so there is never anything to flush.
int DeviceSync(struct ntfs_device*) { return 0; }
int DeviceStat(struct ntfs_device* dev, struct stat* out) {
  std::memset(out, 0, sizeof *out);
  out->st_mode = S_IFREG;
  out->st_size = off_t(StateOf(dev).Device->Size());
  return 0;
}
// ENOTTY is the usual answer for an ioctl that a device does not support.
int DeviceIoctl(struct ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

struct ntfs_device_operations ReadOnlyOperations = {DeviceOpen,  DeviceClose,  DeviceSeek, DeviceRead, DeviceWrite,
                                                    DevicePread, DevicePwrite, DeviceSync, DeviceStat, DeviceIoctl};

// A metafile's runs, mapped whole. False when the library cannot map them.
bool RunsOf(ntfs_attr* na, std::vector<MetafileRun>* out) {
  if (!na || ntfs_attr_map_whole_runlist(na) != 0) return false;
  // A runlist ends with an element of length zero.
  for (const runlist_element* rl = na->rl; rl && rl->length; ++rl) {
    // LCN_HOLE is -1; lower values mark runs that are not mapped or not there, so their place on
    // the volume is unknown.
    if (rl->lcn < LCN_HOLE) return false;
    out->push_back(MetafileRun{uint64_t(rl->vcn), uint64_t(rl->length), rl->lcn < 0 ? -1 : rl->lcn});
  }
  return true;
}

// A log file that cannot be opened counts as unclean, so Open refuses the volume rather than
// guess.
bool LogFileClean(ntfs_volume* vol) {
  ntfs_inode* ni = ntfs_inode_open(vol, FILE_LogFile);
  if (!ni) return false;
  bool clean = false;
  if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
    RESTART_PAGE_HEADER* rp = nullptr;
    clean = ntfs_check_logfile(na, &rp) && ntfs_is_logfile_clean(na, rp);
    // ntfs_check_logfile allocates the restart page for its caller; rp is still null when it gave
    // none, which free accepts.
    free(rp);
    ntfs_attr_close(na);
  }
  ntfs_inode_close(ni);
  return clean;
}

// One folder's names as FillEntry collects them. A long name and its DOS name arrive as two
// separate entries, either one first, so they are kept apart and joined by record number once the
// listing is complete.
struct Listing {
  struct Entry {
    std::u16string Name;
    uint64_t Record = 0;
    bool Win32 = false;  // the long name of a pair whose short name is the DOS entry
  };
  std::vector<Entry> Long;                             // index order
  std::unordered_map<uint64_t, std::u16string> Short;  // record, DOS name
};

// Called by ntfs_readdir for each index entry; returning 0 keeps the listing going. The name is
// taken by its length, and MREF strips the sequence number so that the bare record number can
// serve as a key.
int FillEntry(void* dirent, const ntfschar* name, const int length, const int type, const s64, const MFT_REF mref,
              const unsigned) {
  Listing& listing = *static_cast<Listing*>(dirent);
  std::u16string text;
  for (int i = 0; i < length; ++i) text += char16_t(le16_to_cpu(name[i]));
  // These would make a folder its own child or its parent's parent.
  if (text == u"." || text == u"..") return 0;
  if (type == FILE_NAME_DOS)
    listing.Short[MREF(mref)] = text;
  else
    listing.Long.push_back({text, MREF(mref), type == FILE_NAME_WIN32});
  return 0;
}

}  // namespace

NtfsLibrary::NtfsLibrary(std::unique_ptr<State> state) : state_(std::move(state)) {}

NtfsLibrary::~NtfsLibrary() {
  // Runs before state_ is destroyed, so the library can still reach the device through the
  // callbacks while it unmounts.
  if (state_->Volume) ntfs_umount(state_->Volume, FALSE);
}

std::unique_ptr<NtfsLibrary> NtfsLibrary::Open(std::shared_ptr<BlockDevice> device, OpenFailure* failure,
                                               std::string* why) {
  // The library's own messages would reach the console; the provider's one line says what matters.
  ntfs_log_clear_levels(UINT32_MAX);
  auto state = std::make_unique<State>();
  state->Device = std::move(device);
  State* raw = state.get();
  // From here self owns the State, so each later failure cleans up by returning. The raw pointer
  // stays valid, since moving a unique_ptr does not move what it points to.
  std::unique_ptr<NtfsLibrary> self(new NtfsLibrary(std::move(state)));
  struct ntfs_device* dev = ntfs_device_alloc("image", 0, &ReadOnlyOperations, raw);
  if (!dev) {
    *failure = OpenFailure::CannotMount;
    *why = strerror(errno);
    return nullptr;
  }
  ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_RDONLY);
  if (!vol) {
    *failure = OpenFailure::CannotMount;
    // The library answers EINVAL for a boot sector it does not take, EIO for metafiles it cannot read
    // (a torn $MFT record, a wrong update sequence).
    *why = errno == EINVAL ? "its boot sector is not valid"
           : errno == EIO  ? "its metafiles cannot be read (" + std::string(strerror(errno)) + ")"
                           : strerror(errno);
    // After a failed mount the device is still ours to free; after a successful one ntfs_umount
    // releases it.
    ntfs_device_free(dev);
    return nullptr;
  }
  raw->Volume = vol;
  // A read-only mount skips these checks; a volume Windows left this way is not to be trusted.
  if (ntfs_volume_check_hiberfile(vol, 0) != 0) {
    *failure = OpenFailure::Hibernated;
    return nullptr;
  }
  if (!LogFileClean(vol)) {
    *failure = OpenFailure::LogFileUnclean;
    return nullptr;
  }
  NtfsLayout& layout = self->layout_;
  layout.BytesPerSector = vol->sector_size;
  layout.BytesPerCluster = vol->cluster_size;
  layout.BytesPerRecord = vol->mft_record_size;
  layout.TotalClusters = uint64_t(vol->nr_clusters);
  layout.MftStart = vol->mft_lcn;
  layout.MirrorStart = vol->mftmirr_lcn;
  layout.ZoneStart = vol->mft_zone_start;
  layout.ZoneEnd = vol->mft_zone_end;
  layout.MftValidLength = vol->mft_na->initialized_size;
  layout.Dirty = (vol->flags & VOLUME_IS_DIRTY) != 0;
  // The label in UTF-8 from the library, as UTF-16 units.
  if (vol->vol_name) {
    ntfschar* units = nullptr;
    // Allocates units, which is why they are freed below. A failed conversion returns a negative
    // count, so the loop does not run and the label stays empty.
    const int n = ntfs_mbstoucs(vol->vol_name, &units);
    for (int i = 0; i < n; ++i) layout.Label += char16_t(le16_to_cpu(units[i]));
    free(units);
  }
  layout.MirrorRecords = vol->mftmirr_size > 0 ? uint32_t(vol->mftmirr_size) : 0;
  if (!RunsOf(vol->mft_na, &layout.MftRuns) || !RunsOf(vol->mftmirr_na, &layout.MirrorRuns) ||
      !RunsOf(vol->lcnbmp_na, &layout.BitmapRuns)) {
    *failure = OpenFailure::Unreadable;
    *why = "the runs of $MFT, $MFTMirr or $Bitmap cannot be read";
    return nullptr;
  }
  uint8_t boot[512];
  // Rounded up to whole bytes: 1001 clusters need 126.
  const uint64_t bytes = (layout.TotalClusters + 7) / 8;
  self->bitmap_.assign(size_t(bytes), 0);
  // A short read of $Bitmap is a failure, because the bytes left at zero would show used clusters
  // as free.
  if (raw->Device->Read(0, boot, sizeof boot) != 0 ||
      ntfs_attr_pread(vol->lcnbmp_na, 0, s64(bytes), self->bitmap_.data()) != s64(bytes)) {
    *failure = OpenFailure::Unreadable;
    *why = "its boot sector or $Bitmap cannot be read";
    return nullptr;
  }
  std::memcpy(&layout.Serial, boot + 0x48, 8);
  *failure = OpenFailure::None;
  return self;
}

char16_t NtfsLibrary::Upcase(char16_t unit) const {
  ntfs_volume* vol = state_->Volume;
  // A unit beyond the library's table is its own upper case.
  return unit < vol->upcase_len ? char16_t(le16_to_cpu(vol->upcase[unit])) : unit;
}

bool NtfsLibrary::ReadItem(uint64_t record, NtfsItem* item) {
  ntfs_inode* ni = ntfs_inode_open(state_->Volume, record);
  if (!ni) return false;
  // Copied, not loaded as the library's enum type: a damaged record holds bits no enumerator names.
  std::memcpy(&item->Flags, &ni->flags, sizeof item->Flags);
  item->Flags = le32_to_cpu(item->Flags);
  item->Folder = (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
  item->Size = item->Folder ? 0 : uint64_t(ni->data_size);
  item->Created = uint64_t(sle64_to_cpu(ni->creation_time));
  item->Accessed = uint64_t(sle64_to_cpu(ni->last_access_time));
  item->Written = uint64_t(sle64_to_cpu(ni->last_data_change_time));
  ntfs_inode_close(ni);
  return true;
}

// Walks the folders with an explicit stack, so deep nesting does not use up the call stack. After
// a failure the map holds whatever was read so far.
bool NtfsLibrary::ReadTree(std::unordered_map<uint64_t, NtfsItem>* items, std::string* why) {
  // Which record failed, for the one line that refuses the volume: a torn record or a wrong update
  // sequence makes the library answer EIO.
  auto failed = [why](uint64_t record, const char* what) {
    *why = "its MFT record " + std::to_string(record) + " " + what + " (" + strerror(errno) + ")";
    return false;
  };
  // No parent's listing supplies the root, so it is put in by hand before the walk.
  NtfsItem root;
  if (!ReadItem(kRootRecord, &root)) return failed(kRootRecord, "cannot be read");
  root.Record = kRootRecord;
  (*items)[kRootRecord] = root;
  std::unordered_map<uint64_t, uint64_t> names;  // record, names met so far
  struct Folder {
    uint64_t Key;
    bool Metafile;  // everything below a metafolder ($Extend) is a metafile too
  };
  std::vector<Folder> pending{{kRootRecord, false}};
  while (!pending.empty()) {
    const Folder folder = pending.back();
    pending.pop_back();
    const uint64_t dirRecord = items->at(folder.Key).Record;
    ntfs_inode* dir = ntfs_inode_open(state_->Volume, dirRecord);
    if (!dir) return failed(dirRecord, "cannot be read");
    Listing listing;
    s64 position = 0;
    const int result = ntfs_readdir(dir, &position, &listing, FillEntry);
    // Closing the inode may change errno, which failed() puts into its message.
    const int listError = errno;
    ntfs_inode_close(dir);
    errno = listError;
    if (result != 0) return failed(dirRecord, "is a folder that cannot be listed");
    for (const Listing::Entry& entry : listing.Long) {
      if (entry.Record == kRootRecord) continue;
      // Names met before this one: 0 for the first, which gets the plain record as its key, 1 for
      // the second.
      const uint64_t seen = names[entry.Record]++;
      NtfsItem child;
      if (seen == 0) {
        if (!ReadItem(entry.Record, &child)) return failed(entry.Record, "cannot be read");
      } else {
        // A further name copies the first item instead of reading the record again. The child
        // lists are cleared because the first item may already have been walked.
        child = items->at(entry.Record);
        child.Children.clear();
        child.HiddenChildren.clear();
      }
      child.Record = entry.Record;
      child.Name = entry.Name;
      child.ShortName.clear();
      // The DOS name pairs with the Win32 name only; another hard link in the same folder shares
      // the record but not the short name.
      if (auto s = listing.Short.find(entry.Record); s != listing.Short.end() && entry.Win32)
        child.ShortName = s->second;
      const bool metafile = folder.Metafile || entry.Record < FILE_first_user;
      const uint64_t key = seen == 0 ? entry.Record : LinkKey(entry.Record, seen);
      // A folder has one name; walking it again under another would list its items twice.
      if (child.Folder && seen == 0) pending.push_back({key, metafile});
      (*items)[key] = std::move(child);
      NtfsItem& parent = items->at(folder.Key);
      (metafile ? parent.HiddenChildren : parent.Children).push_back(key);
    }
  }
  return true;
}

// The library's runs become end-exclusive ones: 8 clusters at 100 and then a hole of 4 give {8,
// 100} and {12, -1}. An attribute that is absent or resident leaves the list empty and still
// returns true.
bool NtfsLibrary::ReadRuns(uint64_t record, bool folder, std::vector<NtfsRun>* runs) {
  runs->clear();
  ntfs_inode* ni = ntfs_inode_open(state_->Volume, record);
  if (!ni) return false;
  ntfs_attr* na =
      folder ? ntfs_attr_open(ni, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4) : ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  bool ok = true;
  if (na && NAttrNonResident(na)) {
    if (ntfs_attr_map_whole_runlist(na) != 0) {
      ok = false;
    } else {
      for (const runlist_element* rl = na->rl; rl && rl->length; ++rl) {
        if (rl->lcn < LCN_HOLE) break;
        const uint64_t next = uint64_t(rl->vcn + rl->length);
        const int64_t lcn = rl->lcn == LCN_HOLE ? -1 : rl->lcn;
        // Neighbouring holes become one by moving the end of the last.
        if (!runs->empty() && lcn == -1 && runs->back().Lcn == -1)
          runs->back().NextVcn = next;
        else
          runs->push_back(NtfsRun{next, lcn});
      }
    }
  }
  if (na) ntfs_attr_close(na);
  ntfs_inode_close(ni);
  return ok;
}

}  // namespace posix::ntfs
