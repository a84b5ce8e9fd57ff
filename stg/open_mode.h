// The ways the system opens files and moves within them.
#pragma once

#include "platform/win32.h"

namespace tzn::stg {

// The CreateFileW arguments of one way of opening a file.
struct open_mode {
  DWORD access;
  DWORD share;
  DWORD disposition;
  DWORD flags;
};

// Sources are opened shared for writing and deletion so that other programs can go on using
// them while a package is built; a package being written may only be read by others.
inline constexpr open_mode open_read{GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     OPEN_EXISTING, 0};
inline constexpr open_mode open_update{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                       OPEN_ALWAYS, 0};
inline constexpr open_mode open_create{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                       CREATE_ALWAYS, 0};
// A file that must not exist yet: nothing already there is ever opened or emptied.
inline constexpr open_mode open_create_new{GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                           CREATE_NEW, 0};

enum class seek_origin : DWORD {
  seek_begin = FILE_BEGIN,
  seek_current = FILE_CURRENT,
  seek_end = FILE_END,
};

}  // namespace tzn::stg
