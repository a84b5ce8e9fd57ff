#include "package/same_file.h"

#include <optional>

#include "package/name_hash.h"
#include "stg/bin_file.h"

namespace kvpak::detail {

namespace {

// The identity of a file however it is named.
struct file_id {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const file_id&) const = default;
};

// Opened for no access and shared in every way, the file can be identified even while this or
// another process writes it.
std::optional<file_id> identify(const std::u16string& path) {
  tzn::stg::bin_file file(platform::CreateFileW(path.c_str(), 0,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || !platform::GetFileInformationByHandle(file.handle(), &info)) return std::nullopt;
  return file_id{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

const char16_t* last_part(const std::u16string& path) {
  const auto cut = path.find_last_of(u"\\/");
  return path.c_str() + (cut == std::u16string::npos ? 0 : cut + 1);
}

}  // namespace

std::vector<std::size_t> positions_of_file(const file_list& list, const std::u16string& path) {
  std::vector<std::size_t> found;
  const auto id = identify(path);
  if (!id) return found;
  const char16_t* leaf = last_part(path);
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    if (names_equal(last_part(list.names[i]), leaf) && identify(list.root + list.names[i]) == id) found.push_back(i);
  }
  return found;
}

}  // namespace kvpak::detail
