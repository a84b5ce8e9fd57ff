// Confined reading on Windows: a path with an empty, "." or ".." component is refused before
// the system sees it, and no component may be a reparse point (a symbolic link or junction).
// The file itself is opened without following a reparse point and checked again once open.
// Windows offers no opening relative to a folder handle through its documented calls; instead
// the root is held open without leave to delete it, so that while it is mounted it can be
// neither renamed nor removed, and nothing else can take its place.
#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/confined.h"
#include "platform/fault_seam.h"
#include "platform/utf16.h"

namespace platform {
namespace {

bool plain_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// The full UTF-16 path of `relative` below `root`, when every component of it is a plain name
// and no folder on the way is a reparse point.
bool confined_path(const std::u16string& root, const std::string& relative, std::wstring& path) {
  std::u16string p = root;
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

confined_folder::confined_folder(const std::string& root) : path_(utf16_from_bytes(root)) {
  const HANDLE folder = ::CreateFileW(reinterpret_cast<const wchar_t*>(path_.c_str()), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(folder, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(folder);
    ::SetLastError(ERROR_DIRECTORY);
    return;
  }
  handle_ = folder;
}

confined_folder::~confined_folder() {
  if (is_open()) ::CloseHandle(handle_);
}

namespace {

// The regular files and folders directly in the folder at `path`, in the byte order of their
// names; false when it cannot be listed.
bool list_folder(const std::wstring& path, std::vector<confined_item>& items) {
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::string name = utf8(data.cFileName);
    if (!plain_component(name) || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    items.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return true;
}

}  // namespace

bool confined_folder::walk(const std::function<void(const std::string& path, const confined_item& item)>& visit) const {
  struct level {
    std::vector<confined_item> items;
    std::size_t next = 0;
    std::string path;
  };
  std::vector<level> stack(1);
  std::wstring folder;
  if (!is_open() || !confined_path(path_, "", folder) || !list_folder(folder, stack[0].items)) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  while (!stack.empty()) {
    if (stack.back().next == stack.back().items.size()) {
      stack.pop_back();
      continue;
    }
    const level& top = stack.back();
    const confined_item item = top.items[stack.back().next++];
    const std::string path = top.path.empty() ? item.name : top.path + "/" + item.name;
    visit(path, item);
    level below{{}, 0, path};
    if (item.folder && confined_path(path_, path, folder) && list_folder(folder, below.items)) stack.push_back(std::move(below));
  }
  return true;
}

HANDLE confined_folder::open(const std::string& relative) const {
  std::wstring path;
  if (relative.empty() || !is_open() || !confined_path(path_, relative, path)) {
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
