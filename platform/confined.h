// Reading below one folder without ever leaving it.
//
// The file system's folder mounts serve loose files to callers that name them by path. A name
// holding `..`, or a link anywhere on the way, could otherwise reach files outside the folder
// that was mounted; these calls refuse both, component by component, so a link placed while a
// mount is in use is refused too. The folder itself is held open from the start and names are
// resolved beneath it, never through its path again: a folder renamed afterwards and replaced
// by a link, or by another folder, is not followed.
//
// Names are UTF-8 (on POSIX: the bytes of the names), components separated by '/'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform {

struct confined_item {
  std::string name;
  bool folder = false;
};

class confined_folder {
 public:
  // Opens the folder `root` (following links in its path, once). is_open() is false when it is
  // no folder or cannot be opened; GetLastError says why.
  explicit confined_folder(const std::string& root);
  confined_folder(const confined_folder&) = delete;
  confined_folder& operator=(const confined_folder&) = delete;
  ~confined_folder();

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

  // Every regular file and folder below the root, depth first: each folder's items in the byte
  // order of their names, the content of a folder right after the folder itself. `visit` gets
  // each with its path relative to the root. Links, devices and the like are left out, and so is
  // the content of a folder below that cannot be listed. False when the root cannot be listed.
  bool walk(const std::function<void(const std::string& path, const confined_item& item)>& visit) const;

  // Opens the regular file `relative` below the root for reading, as CreateFileW would.
  // INVALID_HANDLE_VALUE when it is missing or not a regular file, or when a component is
  // empty, ".", ".." or a link.
  HANDLE open(const std::string& relative) const;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;  // the folder, open
#ifdef _WIN32
  std::u16string path_;  // Windows resolves names from the path; the handle keeps it in place
#endif
};

}  // namespace platform
