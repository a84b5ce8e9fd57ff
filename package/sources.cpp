/*
 * Reads package bytes from an open file or a memory block by absolute offset, and turns system
 * error codes into words. A file's size is taken once at construction, and reads keep no position
 * between calls. Both kinds of read return fewer bytes than asked at the end of the data; only a
 * failed file read throws.
 */
#include "package/sources.h"

#include <algorithm>
#include <cstring>

#include "kvpak/error.h"
#include "platform/utf16.h"

namespace kvpak::detail {

std::u16string platform_path(const std::filesystem::path& path) {
#ifdef _WIN32
  // Each wchar_t is one UTF-16 unit on Windows, so units are copied one for one.
  const std::wstring& native = path.native();
  return {native.begin(), native.end()};
#else
  return platform::utf16_from_bytes(path.native());
#endif
}

// The listed codes read the same on every platform; only the rest differ by system.
std::string system_reason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return "no such file or folder";
    case ERROR_PATH_NOT_FOUND: return "a folder on its path does not exist";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_HANDLE: return "the file is not open";
    case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
    case ERROR_DISK_FULL: return "the disk is full or the file has reached its size limit";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "it exists already";
    case ERROR_DIRECTORY: return "it is not a folder";
    default:
#ifdef _WIN32
      return std::system_category().message(static_cast<int>(code));
#else
      return "system error " + std::to_string(code);
#endif
  }
}

// `ec` is left untouched on success, so the caller must pass it in clear.
file_source::file_source(const std::filesystem::path& path, std::error_code& ec, std::string& why)
    : file_(platform_path(path).c_str(), tzn::stg::open_read) {
  if (!file_) {
    const DWORD code = platform::GetLastError();
    ec = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? errc::not_found : errc::io_error;
    why = system_reason(code);
    return;
  }
  LARGE_INTEGER length{};
  if (!platform::GetFileSizeEx(file_.handle(), &length)) {
    ec = errc::io_error;
    why = system_reason(platform::GetLastError());
    return;
  }
  size_ = static_cast<std::uint64_t>(length.QuadPart);
}

// file_ is declared before size_, so it already holds the handle when its size is asked.
file_source::file_source(HANDLE handle) noexcept
    : file_(handle), size_(static_cast<std::uint64_t>(std::max<std::int64_t>(file_.size(), 0))) {}

std::size_t file_source::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
  // One call moves at most a DWORD's worth; stay well below it.
  constexpr std::size_t most = std::size_t{1} << 30;
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    // A request of 2.5 GiB goes as reads of 1, 1 and 0.5 GiB.
    const auto want = static_cast<DWORD>(std::min(size - done, most));
    DWORD got = 0;
    if (!platform::ReadFile(file_.handle(), out + done, want, &got, &where)) {
      const DWORD code = platform::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;  // Windows reports the end of the file so
      throw error(errc::io_error, "reading the package: " + system_reason(code));
    }
    done += got;
    // A short read ends the loop, and the caller learns of it from the count returned.
    if (got < want) break;
  }
  return done;
}

std::size_t memory_source::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
  // An empty request may come with a null buffer, which memcpy must never see.
  if (offset >= size_ || size == 0) return 0;
  // The check above keeps the subtraction from wrapping: 20 bytes asked at offset 90 of 100 give
  // 10.
  const std::size_t n = std::min<std::uint64_t>(size, size_ - offset);
  if (n > 0) std::memcpy(buffer, data_ + offset, n);
  return n;
}

}  // namespace kvpak::detail
