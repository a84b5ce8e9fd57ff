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

inline HANDLE handle_from_fd(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
inline int fd_from_handle(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

}  // namespace platform::posix
