// Reading below one folder without ever leaving it.
//
// The file system's folder mounts serve loose files to callers that name them by path. A name
// holding `..`, or a link anywhere on the way, could otherwise reach files outside the folder
// that was mounted; these calls refuse both, component by component, so a link placed while a
// mount is in use is refused too.
//
// Names are UTF-8 (on POSIX: the bytes of the names), components separated by '/'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform {

struct confined_item {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;  // files only
};

// The regular files and folders directly in the folder `relative` below `root` (empty: the
// root itself). Links, devices and the like are left out. False when the folder cannot be
// listed, or a component of `relative` is empty, ".", ".." or a link.
bool list_confined(const std::string& root, const std::string& relative, std::vector<confined_item>& items);

// Opens the regular file `relative` below `root` for reading, as CreateFileW would.
// INVALID_HANDLE_VALUE when it is missing or not a regular file, or when a component is empty,
// ".", ".." or a link.
HANDLE open_confined(const std::string& root, const std::string& relative);

}  // namespace platform
