// SPDX-License-Identifier: GPL-2.0-or-later
// The subset of the Windows API that Vantrelo uses.
//
// On Windows this is the real SDK. Elsewhere it declares our own types, constants and functions,
// implemented by platform/posix/ over a host model of drives, mount points and volume providers.
// Types keep the fields of their Windows counterparts; the control-code buffers also keep their
// exact layouts and sizes. Constants carry their documented values.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <tlhelp32.h>

#else  // POSIX

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORDLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using WCHAR = wchar_t;
using CHAR = char;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using HMODULE = void*;
using PHANDLE = HANDLE*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set rather than null, so a test against nullptr misses a failed CreateFileW or
// FindFirstFileW. Calls such as LoadLibraryExW report failure with null instead.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
// Counts the terminator, so a buffer of this size holds at most 259 characters of text.
#define MAX_PATH 260

// The halves overlay QuadPart and match it on a little-endian host: QuadPart 0x100000002 reads as
// LowPart 2 and HighPart 1. The halves are reached through u.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    // Signed, because it carries the sign of the whole: QuadPart -1 gives HighPart -1 and LowPart
    // 0xFFFFFFFF.
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
using PULARGE_INTEGER = ULARGE_INTEGER*;

// Counts 100-nanosecond steps since the start of 1601 in UTC, so one second is 10,000,000. The two
// halves need just 4-byte alignment: join them by shifting, not by casting the address to a 64-bit
// pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // Counts from 0 for Sunday, while wMonth and wDay count from 1.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// Declared without a body, so code including this header can pass pointers to these two types,
// normally null, but cannot build one.
struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPOVERLAPPED = OVERLAPPED*;

// ---- Error codes ----
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
// Ends a normal FindNextFileW enumeration; any other code after a FALSE return means that the
// listing broke off early.
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_CRC 23L
#define ERROR_SEEK 25L
#define ERROR_SECTOR_NOT_FOUND 27L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
// The extent query also gives this code when a file has no clusters from the starting VCN on, as
// with a small file kept inside its file record.
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
// For the bitmap and extent queries this is partial success: the buffer is filled with valid data,
// and the caller asks again from where it ends.
#define ERROR_MORE_DATA 234L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SUCH_PRIVILEGE 1313L
#define ERROR_IO_DEVICE 1117L
#define ERROR_UNRECOGNIZED_VOLUME 1005L
#define ERROR_FILE_INVALID 1006L
#define ERROR_BADDB 1009L
#define ERROR_CANTWRITE 1013L
#define ERROR_FILE_CORRUPT 1392L
#define ERROR_DISK_CORRUPT 1393L

// ---- CreateFile ----
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define FILE_READ_DATA 0x0001UL
#define FILE_WRITE_DATA 0x0002UL
#define FILE_APPEND_DATA 0x0004UL
#define FILE_READ_ATTRIBUTES 0x0080UL
#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
#define FILE_SHARE_DELETE 0x00000004UL
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
// Transfers on such a handle need offsets and lengths that are multiples of the sector size, and a
// suitably aligned buffer.
#define FILE_FLAG_NO_BUFFERING 0x20000000UL
// CreateFileW needs this flag to open a folder; without it Windows refuses the folder with
// ERROR_ACCESS_DENIED.
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000UL
// Has the same value as GENERIC_READ. The two do not clash because one goes into the flags
// argument of CreateFileW and the other into access, so the arguments must not be swapped.
#define FILE_FLAG_WRITE_THROUGH 0x80000000UL
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
// Also a legitimate low half of a position, such as 0x1FFFFFFFF. When a high half is passed,
// GetLastError must decide whether the call failed.
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))

// ---- File attributes ----
#define FILE_ATTRIBUTE_READONLY 0x00000001UL
#define FILE_ATTRIBUTE_HIDDEN 0x00000002UL
#define FILE_ATTRIBUTE_SYSTEM 0x00000004UL
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010UL
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020UL
#define FILE_ATTRIBUTE_DEVICE 0x00000040UL
// Has meaning just on its own; together with other attribute bits it is dropped.
#define FILE_ATTRIBUTE_NORMAL 0x00000080UL
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100UL
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200UL
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400UL
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800UL
#define FILE_ATTRIBUTE_OFFLINE 0x00001000UL
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000UL
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000UL
// Has every bit set, so a test for FILE_ATTRIBUTE_DIRECTORY on a failed result succeeds. Compare
// with this value before testing single bits.
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(-1))

// ---- Volume information flags ----
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001UL
#define FILE_CASE_PRESERVED_NAMES 0x00000002UL
#define FILE_UNICODE_ON_DISK 0x00000004UL
#define FILE_PERSISTENT_ACLS 0x00000008UL
#define FILE_FILE_COMPRESSION 0x00000010UL
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040UL
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080UL
#define FILE_VOLUME_IS_COMPRESSED 0x00008000UL
#define FILE_READ_ONLY_VOLUME 0x00080000UL

// ---- Drive types ----
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// ---- Find files ----
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  // The high half comes first, so the pair cannot be read in place as a 64-bit number. Widen
  // before shifting: a file of 4 GiB plus 1 byte has high 1 and low 1.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  // On Windows this holds the reparse tag when dwFileAttributes has FILE_ATTRIBUTE_REPARSE_POINT,
  // and is meaningless otherwise.
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  // An 8.3 name takes up to 12 characters with its dot, so it fits with the terminator. Empty when
  // the file has no separate short name.
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// The second enumerator marks the end of the range and is not a level to ask for.
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

// Carries the same first six fields as WIN32_FIND_DATAW, with the same high-before-low order of
// the size.
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

// ---- Volume control codes ----
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define METHOD_BUFFERED 0
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
// Packs device, access, function and method into one number, with the method in the lowest two
// bits. FSCTL_GET_VOLUME_BITMAP is 9 << 16, or 0x90000, plus 27 << 2, or 0x6C, plus method 3:
// 0x9006F.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define FSCTL_IS_VOLUME_MOUNTED CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 10, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_GET_NTFS_VOLUME_DATA CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 25, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_GET_VOLUME_BITMAP CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 27, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_GET_RETRIEVAL_POINTERS CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 28, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_MOVE_FILE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 29, METHOD_BUFFERED, FILE_SPECIAL_ACCESS)

struct STARTING_LCN_INPUT_BUFFER {
  LARGE_INTEGER StartingLcn;
};
// One bit per cluster, set when the cluster is in use, lowest bit first: the cluster at
// StartingLcn + 10 is bit 2 of Buffer[1]. The returned StartingLcn may be lower than the one asked
// for, since it is rounded down to a multiple of 8, so index from the returned value.
struct VOLUME_BITMAP_BUFFER {
  LARGE_INTEGER StartingLcn;
  // Counts clusters, not bytes, from the returned StartingLcn to the end of the volume. It can
  // exceed what the buffer holds, so it must not bound a loop over a partial answer.
  LARGE_INTEGER BitmapSize;
  // First byte of a variable tail that starts at offset 16. The size of 24 includes 7 bytes of
  // padding, so compute buffer sizes from the offset of Buffer.
  BYTE Buffer[1];
};
struct STARTING_VCN_INPUT_BUFFER {
  LARGE_INTEGER StartingVcn;
};
// An extent stores where it ends, and its length is the difference from the previous end. With
// StartingVcn 0 and NextVcn values 5 and 8, the extents are 5 and 3 clusters long. An Lcn of -1
// marks a hole or a compressed unit's unallocated part.
struct RETRIEVAL_POINTERS_BUFFER {
  // Four bytes of padding follow, as StartingVcn is aligned to 8; Extents therefore starts at
  // offset 16.
  DWORD ExtentCount;
  LARGE_INTEGER StartingVcn;
  struct {
    LARGE_INTEGER NextVcn;
    LARGE_INTEGER Lcn;
  } Extents[1];
};
// FileHandle names the file whose clusters move, while DeviceIoControl itself is called on the
// volume's handle. The target range starting at StartingLcn must be free.
struct MOVE_FILE_DATA {
  HANDLE FileHandle;
  LARGE_INTEGER StartingVcn;
  LARGE_INTEGER StartingLcn;
  DWORD ClusterCount;
};
struct NTFS_VOLUME_DATA_BUFFER {
  LARGE_INTEGER VolumeSerialNumber;
  LARGE_INTEGER NumberSectors;
  LARGE_INTEGER TotalClusters;
  LARGE_INTEGER FreeClusters;
  LARGE_INTEGER TotalReserved;
  DWORD BytesPerSector;
  DWORD BytesPerCluster;
  DWORD BytesPerFileRecordSegment;
  // Zero when a file record is smaller than a cluster, as with 1024-byte records on 4096-byte
  // clusters; use BytesPerFileRecordSegment for calculations.
  DWORD ClustersPerFileRecordSegment;
  // In bytes, unlike the cluster numbers after it. Divided by BytesPerFileRecordSegment it gives
  // the number of file records.
  LARGE_INTEGER MftValidDataLength;
  LARGE_INTEGER MftStartLcn;
  LARGE_INTEGER Mft2StartLcn;
  LARGE_INTEGER MftZoneStart;
  LARGE_INTEGER MftZoneEnd;
};
// These checks hold where 64-bit integers are aligned to 8 bytes. MOVE_FILE_DATA then has its
// 4-byte count at offset 24 and is padded from 28 to 32; with 4-byte alignment the sizes would
// shrink and the build stops here.
static_assert(sizeof(STARTING_LCN_INPUT_BUFFER) == 8);
static_assert(sizeof(VOLUME_BITMAP_BUFFER) == 24);
static_assert(sizeof(RETRIEVAL_POINTERS_BUFFER) == 32);
static_assert(sizeof(MOVE_FILE_DATA) == 32);
static_assert(sizeof(NTFS_VOLUME_DATA_BUFFER) == 96);

// ---- Privileges ----
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
// Has room for one privilege, so PrivilegeCount must be 1 unless the caller allocates a longer
// buffer.
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;
#define SE_PRIVILEGE_ENABLED 0x00000002UL
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_QUERY 0x0008
#define SE_BACKUP_NAME L"SeBackupPrivilege"

// ---- Processes ----
#define TH32CS_SNAPPROCESS 0x00000002UL
struct PROCESSENTRY32 {
  // Must be set to sizeof(PROCESSENTRY32) before Process32First, which on Windows fails otherwise.
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  CHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32 = PROCESSENTRY32*;

// ---- Console ----
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6
using PHANDLER_ROUTINE = BOOL (*)(DWORD CtrlType);
// The negative number wraps to an unsigned DWORD, here 0xFFFFFFF6. It is a selector for
// GetStdHandle, not a handle.
#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))
#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

// ---- Text ----
#define CP_ACP 0
#define CP_UTF8 65001
#define WC_NO_BEST_FIT_CHARS 0x00000400UL
// Leaves sequences such as %1 in system messages untouched; without it they would be filled from
// an argument list.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200UL
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000UL
// Drops the line breaks inside the message text, so that the result fits on one line.
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFUL
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
// The sublanguage sits above the low 10 bits: MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is 1 <<
// 10, or 0x400.
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))

// ---- Functions ----
// Errors and time
DWORD GetLastError();
void SetLastError(DWORD code);
void Sleep(DWORD milliseconds);
void GetSystemTimeAsFileTime(LPFILETIME out);
void GetSystemTime(LPSYSTEMTIME out);
void GetLocalTime(LPSYSTEMTIME out);
BOOL FileTimeToSystemTime(const FILETIME* in, LPSYSTEMTIME out);
// Returns the number of characters without the terminator, and 0 on failure.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments);

// Text conversion: narrow text is UTF-8 on POSIX whatever CP_ACP names; wide strings hold UTF-16 units.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideCount, LPSTR narrow, int narrowSize,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);
// A count of -1 converts up to and including the terminator, which the result then counts; a
// wideSize of 0 asks for the size needed. A character beyond U+FFFF takes two units even where
// wchar_t is 32 bits wide: U+1F600 becomes D83D DE00.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowCount, LPWSTR wide, int wideSize);

// Process and module
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid);
// Succeeds even when the token lacks a requested privilege, so GetLastError must also be checked
// for ERROR_NOT_ALL_ASSIGNED.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, DWORD* returnLength);

// Console
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
HANDLE GetStdHandle(DWORD which);
DWORD GetFileType(HANDLE file);
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);  // fails unless the handle is a terminal

// Files and handles
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD creation,
                   DWORD flags, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD creation,
                   DWORD flags, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
// At the end of a file this succeeds with a count of 0, so a loop must test the count as well as
// the result.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileA(LPCSTR name);
BOOL DeleteFileW(LPCWSTR name);
// Fails with INVALID_HANDLE_VALUE, not null. The handle is closed with FindClose, not CloseHandle.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);
DWORD GetFileAttributesW(LPCWSTR name);
BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// Returns FALSE with ERROR_MORE_DATA when the output is valid but incomplete, so the error must be
// read before the buffer is discarded. Without an OVERLAPPED, returned must not be null.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped);

// Volumes, drives and mount points
DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);
BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePath, DWORD size);
// The mount point must end in a backslash, and the returned volume name ends in one too.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD size);
UINT GetDriveTypeW(LPCWSTR rootPath);
BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize);
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree);
// This search has its own close function, FindVolumeMountPointClose; FindClose does not match it.
HANDLE FindFirstVolumeMountPointW(LPCWSTR rootPath, LPWSTR mountPoint, DWORD size);
BOOL FindNextVolumeMountPointW(HANDLE find, LPWSTR mountPoint, DWORD size);
BOOL FindVolumeMountPointClose(HANDLE find);

#endif  // _WIN32
