// The platform calls on Windows: each forwards to the system's call of the same name, with the
// fault-seam hooks that the POSIX implementation has at the same places.
#include <atomic>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/open_to_read.h"
#include "platform/win32.h"

namespace platform {
namespace {

LPCWSTR wide(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }

// A path as the system takes it at any length. Paths of MAX_PATH units or more are made full
// and given the \\?\ prefix (\\?\UNC\ for a share), which lifts the limit; shorter ones are
// passed on untouched, as the prefix also turns off the system's own tidying of a path.
class long_name {
 public:
  explicit long_name(const char16_t* path) : given_(wide(path)) {
    const std::size_t length = std::wcslen(given_);
    // CreateDirectoryW's limit lies 12 units below MAX_PATH (room for a short name).
    if (length < MAX_PATH - 12 || std::wcsncmp(given_, L"\\\\?\\", 4) == 0 || std::wcsncmp(given_, L"\\\\.\\", 4) == 0)
      return;
    const DWORD needed = ::GetFullPathNameW(given_, 0, nullptr, nullptr);
    if (needed == 0) return;
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(given_, needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return;
    full.resize(written);
    extended_ = full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  }
  LPCWSTR get() const { return extended_.empty() ? given_ : extended_.c_str(); }

 private:
  LPCWSTR given_;
  std::wstring extended_;
};

// Searches that the seam makes report "." and ".." after every other name, with the dot
// entries held back so far. Without such searches no call takes the lock.
std::mutex held_mutex;
std::map<HANDLE, std::vector<WIN32_FIND_DATAW>> held;
std::atomic<std::size_t> held_count{0};

bool is_dot_or_dot_dot(const WIN32_FIND_DATAW& data) {
  const wchar_t* n = data.cFileName;
  return n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0));
}

// Delivers the next entry that is not "." or "..", holding those back, and once the system has
// no other name left, the held entries in the order it gave them. `current` says that *data
// already holds the system's next entry.
BOOL report_dots_last(HANDLE find, WIN32_FIND_DATAW* data, std::vector<WIN32_FIND_DATAW>& dots, bool current) {
  for (;; current = false) {
    if (!current && !::FindNextFileW(find, data)) {
      if (::GetLastError() != ERROR_NO_MORE_FILES || dots.empty()) return FALSE;
      *data = dots.front();
      dots.erase(dots.begin());
      return TRUE;
    }
    if (!is_dot_or_dot_dot(*data)) return TRUE;
    dots.push_back(*data);
  }
}

}  // namespace

DWORD GetLastError() { return ::GetLastError(); }

HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  seam::note_call(seam::call::create_file);
  if (seam::open_fails(name)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE file = ::CreateFileW(long_name(name).get(), access, share, security, disposition, flags, template_file);
  if (file != INVALID_HANDLE_VALUE) seam::note_handle(1);
  return file;
}

HANDLE open_to_read(const char16_t* path, std::uint64_t& size) {
  size = 0;
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER length;
  if (file != INVALID_HANDLE_VALUE && ::GetFileSizeEx(file, &length)) size = static_cast<std::uint64_t>(length.QuadPart);
  return file;
}

bool probe_to_read(const char16_t* path, std::uint64_t& size) {
  const HANDLE file = open_to_read(path, size);
  if (file == INVALID_HANDLE_VALUE) return false;
  platform::CloseHandle(file);  // counted by the test seam, as the open was
  return true;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
  seam::note_call(seam::call::read_file);
  seam::note_read(to_read);
  if (seam::read_fails()) to_read /= 2;
  // The system needs a place for the count of a plain read or write; callers may pass null.
  DWORD moved = 0;
  return ::ReadFile(file, buffer, to_read, read ? read : &moved, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
  seam::note_call(seam::call::write_file);
  const bool fault = seam::write_fails();
  DWORD moved = 0;
  if (!::WriteFile(file, buffer, fault ? to_write / 2 : to_write, written ? written : &moved, overlapped))
    return FALSE;
  if (fault) {
    ::SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method) {
  seam::note_call(seam::call::set_file_pointer);
  return ::SetFilePointerEx(file, distance, new_position, method);
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  seam::note_call(seam::call::get_file_size);
  return ::GetFileSizeEx(file, size);
}

BOOL SetEndOfFile(HANDLE file) { return ::SetEndOfFile(file); }

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(file, info);
}

BOOL CloseHandle(HANDLE object) {
  seam::note_call(seam::call::close_handle);
  if (!::CloseHandle(object)) return FALSE;
  seam::note_handle(-1);
  return TRUE;
}

DWORD GetFileAttributesW(const char16_t* name) {
  seam::note_call(seam::call::get_attributes);
  return ::GetFileAttributesW(long_name(name).get());
}

BOOL CreateDirectoryW(const char16_t* name, LPSECURITY_ATTRIBUTES security) {
  seam::note_call(seam::call::create_directory);
  return ::CreateDirectoryW(long_name(name).get(), security);
}

BOOL MoveFileExW(const char16_t* existing, const char16_t* new_name, DWORD flags) {
  seam::note_call(seam::call::move_file);
  return ::MoveFileExW(long_name(existing).get(), long_name(new_name).get(), flags);
}

BOOL DeleteFileW(const char16_t* name) {
  seam::note_call(seam::call::delete_file);
  return ::DeleteFileW(long_name(name).get());
}

BOOL FlushFileBuffers(HANDLE file) {
  seam::note_call(seam::call::flush_file);
  return ::FlushFileBuffers(file);
}

DWORD GetCurrentProcessId() { return ::GetCurrentProcessId(); }

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* data) {
  return FindFirstFileExW(pattern, FindExInfoStandard, data, FindExSearchNameMatch, nullptr, 0);
}

HANDLE FindFirstFileExW(const char16_t* pattern, FINDEX_INFO_LEVELS level, WIN32_FIND_DATAW* data,
                        FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
  seam::note_call(seam::call::find_first);
  const HANDLE find = ::FindFirstFileExW(long_name(pattern).get(), level, data, search, filter, flags);
  if (find == INVALID_HANDLE_VALUE) return find;
  seam::note_handle(1);
  if (seam::dots_come_last()) {
    std::lock_guard lock(held_mutex);
    ++held_count;
    report_dots_last(find, data, held[find], true);  // the system's first entry is at hand
  }
  return find;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  seam::note_call(seam::call::find_next);
  if (held_count.load() == 0) return ::FindNextFileW(find, data);
  std::unique_lock lock(held_mutex);
  const auto it = held.find(find);
  const BOOL found = it != held.end() ? report_dots_last(find, data, it->second, false) : ::FindNextFileW(find, data);
  const DWORD error = ::GetLastError();  // as the system left it, whatever unlocking does
  lock.unlock();
  ::SetLastError(error);
  return found;
}

BOOL FindClose(HANDLE find) {
  seam::note_call(seam::call::find_close);
  if (held_count.load() != 0) {
    std::lock_guard lock(held_mutex);
    held_count -= held.erase(find);
  }
  if (!::FindClose(find)) return FALSE;
  seam::note_handle(-1);
  return TRUE;
}

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protect) {
  seam::note_call(seam::call::virtual_alloc);
  if (seam::alloc_fails()) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  LPVOID pages = ::VirtualAlloc(address, size, allocation_type, protect);
  if (pages) seam::note_page(1);
  return pages;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type) {
  seam::note_call(seam::call::virtual_free);
  if (!::VirtualFree(address, size, free_type)) return FALSE;
  seam::note_page(-1);
  return TRUE;
}

}  // namespace platform
