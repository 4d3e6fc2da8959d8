// SPDX-License-Identifier: GPL-2.0-or-later
// FormatMessageA for the error codes this system meets, with the texts the system shows for them.
#include <cstring>

#include "platform/win_api.h"

namespace {

// FormatMessageA looks a message number up in a constant table and copies the matching text,
// terminator included, into the caller's buffer. Each failure leaves the buffer untouched, sets
// the last error and returns 0, so a caller can test the result alone. The checks run in a fixed
// order: arguments first, then the lookup, then the size, and nothing is written before all three
// pass. The table is constant and nothing else is shared apart from the last error. Supporting
// another code takes one more table row and no new logic.
struct SystemText {
  DWORD Code;
  const char* Text;
};

// Each text ends with a line break, as the system's own do.
const SystemText SystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_DATA, "The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified.\r\n"},
    {ERROR_NO_MORE_FILES, "There are no more files.\r\n"},
    {ERROR_WRITE_PROTECT, "The media is write protected.\r\n"},
    {ERROR_NOT_READY, "The device is not ready.\r\n"},
    {ERROR_CRC, "Data error (cyclic redundancy check).\r\n"},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk.\r\n"},
    {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested.\r\n"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\r\n"},
    {ERROR_READ_FAULT, "The system cannot read from the specified device.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {ERROR_HANDLE_EOF, "Reached the end of the file.\r\n"},
    {ERROR_HANDLE_DISK_FULL, "The disk is full.\r\n"},
    {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
    {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty.\r\n"},
    {ERROR_BAD_PATHNAME, "The specified path is invalid.\r\n"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
    {ERROR_MORE_DATA, "More data is available.\r\n"},
    {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
    {ERROR_DIRECTORY, "The directory name is invalid.\r\n"},
    {ERROR_MR_MID_NOT_FOUND,
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_UNRECOGNIZED_VOLUME,
     "The volume does not contain a recognized file system.\r\nPlease make sure that all required file system "
     "drivers are loaded and that the volume is not corrupted.\r\n"},
    {ERROR_FILE_INVALID,
     "The volume for a file has been externally altered so that the opened file is no longer valid.\r\n"},
    {ERROR_BADDB, "The configuration registry database is corrupt.\r\n"},
    {ERROR_CANTWRITE, "The configuration registry key could not be written.\r\n"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {ERROR_NO_SUCH_PRIVILEGE, "A specified privilege does not exist.\r\n"},
    {ERROR_FILE_CORRUPT, "The file or directory is corrupted and unreadable.\r\n"},
    {ERROR_DISK_CORRUPT, "The disk structure is corrupted and unreadable.\r\n"},
};

// Walks the table from the top, so the rows need no particular order. The pointer returned refers
// to a string literal and stays valid for the life of the program.
const char* FindSystemText(DWORD code) {
  for (const SystemText& entry : SystemTexts) {
    // The first row with the code wins; a second row for the same number would never be reached.
    if (entry.Code == code) return entry.Text;
  }
  // Null tells the caller that the code is unknown, which differs from a known code with an empty
  // text.
  return nullptr;
}

}  // namespace

// Only system messages are known here; inserts are never expanded (the callers pass
// FORMAT_MESSAGE_IGNORE_INSERTS), and the language is always the one language there is.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, void*) {
  // Other flag bits are not looked at, so the buffer has to be the caller's own storage. Both
  // conditions are tested before the lookup because every later step relies on them.
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The number is matched whole, with no facility or severity bits stripped, so a caller holding a
  // wrapped code has to unwrap it first.
  const char* text = FindSystemText(messageId);
  if (text == nullptr) {
    // This code has a row of its own in the table, so a caller that asks for the text of the last
    // error gets one even after a failed lookup.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const size_t length = strlen(text);
  // The size counts the terminator, while the length does not. "Access is denied." with its line
  // break has 19 characters, so a size of 20 succeeds and 19 is refused. A text is never cut short
  // to fit.
  if (length + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The extra byte carries the terminator over. Markers such as %1 are copied as they stand.
  memcpy(buffer, text, length + 1);
  // The count leaves out the terminator but includes the line break, which a caller has to trim if
  // it wants a single line.
  return static_cast<DWORD>(length);
}
