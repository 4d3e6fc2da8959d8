// SPDX-License-Identifier: GPL-2.0-or-later
// CreateFileA and the byte-level file calls on host files, and deleting host files by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/native_file.h"

namespace posix {

// Puts POSIX descriptors behind Windows file handles and turns errno values into Windows error
// codes. CreateFileA maps access and creation flags to open() and wraps the descriptor in a
// HostFile that owns it; ReadFile, WriteFile and SetFilePointer get that object back through
// FileOf, which sets the error for a handle of another kind. Failures go through HostFileError, or
// through OpenError where a name is involved. The file position belongs to the kernel's
// descriptor, so reads, writes and seeks on one handle share it.
HostFile::~HostFile() {
  if (Owns_) close(Descriptor_);
}

// Returns the error code instead of setting the last error; 0 means success.
DWORD HostFile::Flush() {
  if (fsync(Descriptor_) == 0) return 0;
  // Pipes and terminals have nothing to flush.
  if (errno == EINVAL || errno == EROFS) return 0;
  return HostFileError(errno);
}

// Several errno values may share one code, and unlisted ones become ERROR_GEN_FAILURE, so a
// nonzero errno never turns into success.
DWORD HostFileError(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace posix

namespace {

// A missing file in a missing folder is a missing path, as Windows tells the two apart.
DWORD MissingError(const char* name) {
  std::string folder(name);
  const size_t slash = folder.find_last_of('/');
  // A bare name lies in the current folder, so only the file can be missing.
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  // "logs/a.txt" leaves "logs", while "/a.txt" must keep its slash, or the folder would be an
  // empty string.
  folder.resize(slash == 0 ? 1 : slash);
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

// Only ENOENT needs the second look at the folder. errno arrives as a copy, so the stat in
// MissingError cannot change it.
DWORD OpenError(const char* name, int error) {
  return error == ENOENT ? MissingError(name) : posix::HostFileError(error);
}

posix::HostFile* FileOf(HANDLE handle) {
  posix::HostFile* file = posix::HandleAs<posix::HostFile>(handle);
  if (file == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD, HANDLE) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool reads = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
  const bool writes = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  // Append mode applies only when plain write access is absent: with O_APPEND each write would go
  // to the end and ignore the position set by SetFilePointer.
  const bool appends = (access & FILE_APPEND_DATA) != 0 && !writes;
  // Programs started with exec do not inherit the descriptor.
  int flags = O_CLOEXEC;
  if ((writes || appends) && reads) {
    flags |= O_RDWR;
  } else if (writes || appends) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (appends) flags |= O_APPEND;
  switch (creation) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      // Append access alone does not count as write access here, so it is refused too.
      if (!writes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  // This must come before open(), which may create the file and so hide whether it was there.
  struct stat before {};
  const bool existed = stat(name, &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) {
    // A folder is no file; without backup semantics Windows refuses it.
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  int descriptor;
  do {
    // The process's umask takes permission bits away from 0666. A signal may interrupt the call,
    // which is then repeated.
    descriptor = open(name, flags, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    SetLastError(OpenError(name, errno));
    return INVALID_HANDLE_VALUE;
  }
  // The handle now owns the descriptor, and destroying the HostFile closes it.
  HANDLE handle = posix::NewHandle(std::make_unique<posix::HostFile>(descriptor, true));
  // Windows tells a caller that asked to create whether the file was already there.
  const bool mayCreate = creation == CREATE_ALWAYS || creation == OPEN_ALWAYS;
  // ERROR_ALREADY_EXISTS comes with a valid handle here, so callers must judge success by the
  // handle and not by the last error.
  SetLastError(mayCreate && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// End of file is a success with a count of 0, so a reading loop must stop on the count. One call
// may also deliver fewer bytes than asked, as read() does on a pipe.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
  if (read) *read = 0;
  posix::HostFile* file = FileOf(handle);
  if (file == nullptr) return FALSE;
  ssize_t got;
  do {
    got = ::read(file->Descriptor(), buffer, toRead);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    SetLastError(posix::HostFileError(errno));
    return FALSE;
  }
  if (read) *read = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED) {
  if (written) *written = 0;
  posix::HostFile* file = FileOf(handle);
  if (file == nullptr) return FALSE;
  const char* bytes = static_cast<const char*>(buffer);
  DWORD done = 0;
  // write() may take only part of the data, so the loop goes on from the first byte not yet
  // written. After a failure *written still tells how many bytes went out.
  while (done < toWrite) {
    const ssize_t put = ::write(file->Descriptor(), bytes + done, toWrite - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      SetLastError(posix::HostFileError(errno));
      return FALSE;
    }
    done += static_cast<DWORD>(put);
  }
  if (written) *written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
  posix::HostFile* file = FileOf(handle);
  if (file == nullptr) return INVALID_SET_FILE_POINTER;
  // Without a high word the distance is a signed 32-bit number, so -1 steps back one byte.
  int64_t offset = distance;
  if (distanceHigh != nullptr) {
    // The low word is made unsigned first, or its sign would spill into the high half. High -1
    // with low -2 joins to 0xFFFFFFFFFFFFFFFE, a distance of -2.
    offset = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                  static_cast<uint32_t>(distance));
  }
  int whence;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
  }
  // The old position is remembered because finding the end below moves the descriptor; the failure
  // paths after that put it back. Pipes have no position and fail here.
  const off_t current = lseek(file->Descriptor(), 0, SEEK_CUR);
  const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? current : lseek(file->Descriptor(), 0, SEEK_END);
  if (current < 0 || base < 0) {
    SetLastError(posix::HostFileError(errno));
    return INVALID_SET_FILE_POINTER;
  }
  // From position 10, a distance of -11 gives -1 and is refused, while -10 lands on the start.
  if (static_cast<int64_t>(base) + offset < 0) {
    lseek(file->Descriptor(), current, SEEK_SET);
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  const off_t position = lseek(file->Descriptor(), static_cast<off_t>(base + offset), SEEK_SET);
  if (position < 0) {
    SetLastError(posix::HostFileError(errno));
    return INVALID_SET_FILE_POINTER;
  }
  // A position of 0x100000005 is returned as high word 1 and low word 5.
  const uint64_t result = static_cast<uint64_t>(position);
  if (distanceHigh != nullptr) {
    *distanceHigh = static_cast<LONG>(result >> 32);
  } else if (result > 0xFFFFFFFFULL) {
    // Without the high word the position must fit in the low one.
    lseek(file->Descriptor(), current, SEEK_SET);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  SetLastError(ERROR_SUCCESS);  // lets a caller tell a low word of all ones from a failure
  return static_cast<DWORD>(result);
}

BOOL DeleteFileA(LPCSTR name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat info {};
  // lstat looks at a symbolic link itself, so a link to a folder is removed as a link and not
  // refused as a folder.
  if (lstat(name, &info) == 0 && S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(name) != 0) {
    SetLastError(OpenError(name, errno));
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // The length -1 makes the size include the terminator: "a.txt" needs 6 bytes.
  const int size = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow.data(), size, nullptr, nullptr);
  // Drops the terminator that the conversion wrote into the string.
  narrow.resize(strlen(narrow.c_str()));
  return DeleteFileA(narrow.c_str());
}
