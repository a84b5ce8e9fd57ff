// The parts of cli/os.h that the platform calls already cover on every system.
#include "cli/os.h"

#include <limits>

#include <kvpak/build.h>

#include "cli/text.h"
#include "platform/open_to_read.h"
#include "platform/utf16.h"

namespace cli::os {

std::string error_text(DWORD code) { return kvpak::system_error_words(code); }

unsigned process_id() { return platform::GetCurrentProcessId(); }

std::string last_error_text() { return error_text(platform::GetLastError()); }

std::optional<std::vector<unsigned char>> read_whole_file(const std::u16string& path) {
  std::uint64_t size = 0;
  const os::file file(platform::open_to_read(path.c_str(), size));
  if (!file) return std::nullopt;
  // One ReadFile call moves at most what its count can say.
  if (size > std::numeric_limits<DWORD>::max()) return std::nullopt;
  std::vector<unsigned char> bytes(size);
  DWORD got = 0;
  if (size > 0 && (!platform::ReadFile(file.handle(), bytes.data(), static_cast<DWORD>(size), &got, nullptr) ||
                   got != size))
    return std::nullopt;
  return bytes;
}

kind kind_of(const std::u16string& path) {
  const DWORD attributes = platform::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return kind::none;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kind::folder : kind::file;
}

std::optional<std::string> make_folders(const std::u16string& path) {
  // Walk down from the top, creating what is missing. Earlier parts that exist are passed
  // over; a part that exists as a file ends the walk with a clear cause.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != u'\\' && path[i] != u'/') continue;
    const std::u16string part = path.substr(0, i);
    if (part.empty() || part.back() == u':') continue;  // "C:" is a drive, not a folder
    switch (kind_of(part)) {
      case kind::folder: continue;
      case kind::file: return "'" + display(part) + "' is a file, not a folder";
      case kind::none: break;
    }
    if (!platform::CreateDirectoryW(part.c_str(), nullptr) && kind_of(part) != kind::folder)
      return "cannot create folder: " + last_error_text();
  }
  return std::nullopt;
}

}  // namespace cli::os

namespace cli::os {

std::filesystem::path path_of(const std::u16string& path) {
#ifdef _WIN32
  return std::wstring(path.begin(), path.end());
#else
  // A path no POSIX name can carry stays empty, and opening it fails as the platform's would.
  return platform::bytes_from_utf16(path).value_or(std::string());
#endif
}

std::u16string u16_of(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring wide = path.wstring();
  return std::u16string(wide.begin(), wide.end());
#else
  return platform::utf16_from_bytes(path.string());
#endif
}

}  // namespace cli::os
