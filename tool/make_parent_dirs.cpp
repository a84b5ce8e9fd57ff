/*
 * Walks a path from its outermost folder inward, since a folder can be created only inside one
 * that exists.
 */
#include "tool/make_parent_dirs.h"

#include <string>

#include "platform/win32.h"

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Looks first because CreateDirectoryW fails on an existing folder; a plain file of that name
// still ends in that failure.
bool ensure_directory(const std::u16string& dir) {
  const DWORD attributes = platform::GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  return platform::CreateDirectoryW(dir.c_str(), nullptr) != FALSE;
}

}  // namespace

bool make_parent_dirs(const char16_t* path) {
  const std::u16string whole(path);
  const auto last = whole.find_last_of(u"\\/");
  if (last == std::u16string::npos) return true;

  std::u16string dir = whole.substr(0, last);
  std::size_t i = 0;
  while (i < dir.size() && is_separator(dir[i])) ++i;  // a leading root stays as it is
  // For a/b/c.dat, dir is a/b: the loop ensures a at i = 1.
  for (; i < dir.size(); ++i) {
    if (!is_separator(dir[i])) continue;
    if (!ensure_directory(dir.substr(0, i))) return false;
    dir[i] = u'\\';
  }
  // No separator follows the innermost folder, so the loop leaves it, a\b above, to this call.
  return ensure_directory(dir);
}
