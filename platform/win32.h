// The operating-system services the library and the tools call: the Windows file, directory
// and virtual-memory calls, by their own names and signatures.
//
// On Windows the types and constants are those of <windows.h>, and the calls in namespace
// `platform` forward to the system's. Elsewhere this header declares the same types and
// constants, and platform/posix/ implements the calls on top of POSIX.
//
// Text is UTF-16 in `char16_t` on every platform; on Windows it is handed to the system as
// `wchar_t`, which has the same size and encoding there.
#pragma once

#include <cstdint>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The element type of the arguments that `wmain` receives.
using platform_wchar = wchar_t;

#else  // POSIX

using BOOL = int;
using DWORD = std::uint32_t;
using LONGLONG = std::int64_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using SIZE_T = std::size_t;
using WCHAR = char16_t;
using LPCWSTR = const char16_t*;

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    std::int32_t HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

namespace platform::constants {
inline constexpr DWORD MAX_PATH = 260;
}  // namespace platform::constants
using namespace platform::constants;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

struct SECURITY_ATTRIBUTES;

// What a search reports of each entry (FindFirstFileExW).
enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1 };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch = 0 };

// Given to ReadFile, the file position to read at: the read neither uses nor moves the file
// pointer, so threads may read one handle at once. (Only the fields the code sets.)
struct OVERLAPPED {
  DWORD Offset;
  DWORD OffsetHigh;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPOVERLAPPED = OVERLAPPED*;

// The system's constants, as constants rather than macros: a program's own names (an enumerator
// FILE_BEGIN, a TRUE of its own) then meet them under the rules of scope, not of the preprocessor.
namespace platform::constants {

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x1u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2u;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4u;
inline constexpr DWORD CREATE_NEW = 1u;
inline constexpr DWORD CREATE_ALWAYS = 2u;
inline constexpr DWORD OPEN_EXISTING = 3u;
inline constexpr DWORD OPEN_ALWAYS = 4u;
inline constexpr DWORD TRUNCATE_EXISTING = 5u;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

inline constexpr DWORD FILE_BEGIN = 0u;
inline constexpr DWORD FILE_CURRENT = 1u;
inline constexpr DWORD FILE_END = 2u;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1u;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2u;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10u;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;

inline constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2u;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1u;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8u;

inline constexpr DWORD MEM_COMMIT = 0x1000u;
inline constexpr DWORD MEM_RESERVE = 0x2000u;
inline constexpr DWORD MEM_RELEASE = 0x8000u;
inline constexpr DWORD PAGE_READWRITE = 0x04u;

inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2u;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3u;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5u;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6u;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8u;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18u;
inline constexpr DWORD ERROR_HANDLE_EOF = 38u;
inline constexpr DWORD ERROR_FILE_EXISTS = 80u;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87u;
inline constexpr DWORD ERROR_DISK_FULL = 112u;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183u;
inline constexpr DWORD ERROR_DIRECTORY = 267u;

}  // namespace platform::constants
using namespace platform::constants;

using platform_wchar = char16_t;

#endif

namespace platform {

HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
BOOL CloseHandle(HANDLE object);
DWORD GetFileAttributesW(const char16_t* name);
BOOL CreateDirectoryW(const char16_t* name, LPSECURITY_ATTRIBUTES security);
BOOL MoveFileExW(const char16_t* existing, const char16_t* new_name, DWORD flags);
BOOL DeleteFileW(const char16_t* name);
BOOL FlushFileBuffers(HANDLE file);
DWORD GetCurrentProcessId();
HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data);
// As FindFirstFileW. On POSIX, FindExInfoBasic reports of a file or folder that the directory
// entry itself says is one only its name, FILE_ATTRIBUTE_DIRECTORY and FILE_ATTRIBUTE_HIDDEN
// (no read-only attribute, no size): what a walk needs, without a call per entry. Other
// entries (links, and file systems whose entries say nothing of their kind) are reported in full.
HANDLE FindFirstFileExW(const char16_t* pattern, FINDEX_INFO_LEVELS level, WIN32_FIND_DATAW* data,
                        FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect);
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);
DWORD GetLastError();

// The name of a find result as UTF-16 text.
inline const char16_t* found_name(const WIN32_FIND_DATAW& data) {
  return reinterpret_cast<const char16_t*>(data.cFileName);
}

}  // namespace platform
