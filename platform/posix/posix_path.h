// Helpers shared by the POSIX implementation of the platform calls.
#pragma once

#include <optional>
#include <string>

#include "platform/win32.h"

namespace platform::posix {

// The POSIX path for a UTF-16 path: both '\' and '/' separate, names map as in utf16.h.
// Empty when the path holds a unit that no POSIX name can carry.
std::optional<std::string> path_bytes(const char16_t* path);

// The Windows error code closest to an errno value.
DWORD error_from_errno(int e);
void set_last_error(DWORD code);

// A path as the *at() calls take it, whatever its length. The system refuses a path of
// PATH_MAX bytes or more in one call; such a path is opened a piece at a time, each piece
// shorter than that and resolved beneath the folder the one before it opened, and the last piece
// is left for the call. So a file at any depth can be named, in a few calls rather than one
// per folder.
class long_path {
 public:
  explicit long_path(const std::string& path);
  long_path(const long_path&) = delete;
  long_path& operator=(const long_path&) = delete;
  ~long_path();

  // False (with errno set) when a leading piece could not be opened.
  bool ok() const { return ok_; }
  int at() const { return at_; }  // AT_FDCWD, or the folder the last piece is resolved beneath
  const char* rest() const { return rest_; }

 private:
  int at_;
  int held_ = -1;
  const char* rest_;
  bool ok_ = true;
};

inline HANDLE handle_from_fd(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
inline int fd_from_handle(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

}  // namespace platform::posix
