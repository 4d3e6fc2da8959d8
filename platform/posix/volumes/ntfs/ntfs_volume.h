// SPDX-License-Identifier: GPL-2.0-or-later
// An NTFS volume on a BlockDevice, read through libntfs-3g; moves are written by the provider itself
// (ntfs_move.h), with a journal outside the volume that the next open applies (ntfs_journal.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/block_device.h"
#include "platform/posix/volume_kinds.h"

namespace posix::ntfs {

// Every message and Windows error code of the provider, in one table.
enum class NtfsMessage : int {
  CannotMount,
  Truncated,
  Hibernated,
  LogFileUnclean,
  Dirty,
  MapDisagrees,
  ReadOnlyVolume,
  NoSuchNode,
  NotADirectory,
  NameNotFound,
  PastEnd,
  ReadFailed,
  MoveMetafile,
  MoveLaterName,
  JournalWaits,
  CannotRecover,
  Count
};

struct NtfsMessageEntry {
  NtfsMessage Id;
  uint32_t Error;
  const char* Format;
};

inline constexpr NtfsMessageEntry NtfsMessageTable[] = {
    {NtfsMessage::CannotMount, ERROR_UNRECOGNIZED_VOLUME, "the NTFS volume cannot be opened: %s"},
    {NtfsMessage::Truncated, ERROR_UNRECOGNIZED_VOLUME,
     "the NTFS volume is cut short: its boot sector gives %llu bytes, the device holds %llu"},
    {NtfsMessage::Hibernated, ERROR_NOT_READY,
     "Windows is hibernated on this volume: resume and shut Windows down fully first"},
    {NtfsMessage::LogFileUnclean, ERROR_NOT_READY,
     "the volume's $LogFile is not clean: it was not shut down cleanly; start and shut down Windows first"},
    {NtfsMessage::Dirty, ERROR_FILE_CORRUPT,
     "the volume is marked dirty: it was not closed cleanly, or a check found it damaged"},
    {NtfsMessage::MapDisagrees, ERROR_FILE_CORRUPT,
     "the volume's files and its cluster bitmap disagree: a file on free clusters, or two on one"},
    {NtfsMessage::ReadOnlyVolume, ERROR_WRITE_PROTECT, "the volume is read-only: no clusters are moved on it"},
    {NtfsMessage::NoSuchNode, ERROR_INVALID_HANDLE, "no such item"},
    {NtfsMessage::NotADirectory, ERROR_DIRECTORY, "not a folder"},
    {NtfsMessage::NameNotFound, ERROR_FILE_NOT_FOUND, "no such name"},
    {NtfsMessage::PastEnd, ERROR_HANDLE_EOF, "past the end of the item"},
    {NtfsMessage::ReadFailed, ERROR_READ_FAULT, "the volume cannot be read"},
    {NtfsMessage::MoveMetafile, ERROR_ACCESS_DENIED, "metafiles and the root folder are never moved"},
    {NtfsMessage::MoveLaterName, ERROR_ACCESS_DENIED, "a hard-linked file is moved under its first name only"},
    {NtfsMessage::JournalWaits, ERROR_FILE_CORRUPT,
     "an interrupted run left its journal %s: run the program again with the volume writable"},
    {NtfsMessage::CannotRecover, ERROR_WRITE_FAULT,
     "the NTFS volume cannot be put back from the journal of an interrupted run: %s"},
};
static_assert(sizeof(NtfsMessageTable) / sizeof(NtfsMessageTable[0]) == static_cast<size_t>(NtfsMessage::Count));

constexpr uint32_t ErrorOf(NtfsMessage id) { return NtfsMessageTable[static_cast<int>(id)].Error; }

// Opens a recognized volume for the table of volume kinds.
OpenedVolume OpenNtfsVolume(std::shared_ptr<BlockDevice> device);

}  // namespace posix::ntfs
