// Confined reading on Windows: a path with an empty, "." or ".." component is refused before
// the system sees it, and no component may be a reparse point (a symbolic link or junction).
// The file itself is opened without following a reparse point and checked again once open.
#include <string_view>

#include "platform/confined.h"
#include "platform/fault_seam.h"
#include "platform/utf16.h"

namespace platform {
namespace {

bool plain_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// The full UTF-16 path of `relative` below `root`, when every component of it is a plain name
// and no folder on the way is a reparse point.
bool confined_path(const std::string& root, const std::string& relative, std::wstring& path) {
  std::u16string p = utf16_from_bytes(root);
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!plain_component(component)) return false;
    if (!p.empty() && p.back() != u'\\' && p.back() != u'/') p += u'\\';
    p += utf16_from_bytes(component);
    const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(p.c_str()));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  }
  path.assign(p.begin(), p.end());
  return true;
}

std::string utf8(const wchar_t* name) {
  std::u16string units;
  for (; *name; ++name) units += static_cast<char16_t>(*name);
  return bytes_from_utf16(units).value_or(std::string());
}

}  // namespace

bool list_confined(const std::string& root, const std::string& relative, std::vector<confined_item>& items) {
  std::wstring folder;
  if (!confined_path(root, relative, folder)) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::string name = utf8(data.cFileName);
    if (!plain_component(name) || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const bool is_folder = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    items.push_back({name, is_folder, is_folder ? 0 : (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow});
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return true;
}

HANDLE open_confined(const std::string& root, const std::string& relative) {
  std::wstring path;
  if (relative.empty() || !confined_path(root, relative, path)) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    ::CloseHandle(file);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  seam::note_handle(1);
  return file;
}

}  // namespace platform
