// Opening a source to read it whole, with its size: what CreateFileW (GENERIC_READ, every share
// mode, OPEN_EXISTING) and GetFileSizeEx give together, in as few system calls as the platform
// allows. On POSIX the size comes from the fstat that checks the opened file is a regular one.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace platform {

// The open file and its size, or INVALID_HANDLE_VALUE (GetLastError says why), as CreateFileW.
HANDLE open_to_read(const char16_t* path, std::uint64_t& size);

// Whether open_to_read would open `path`, and the size it would give, without keeping the file
// open: for a check of many files before they are read. On POSIX one stat where the file is a
// regular one its permissions let this process read; the file is opened (and closed) only where
// they leave that in doubt, so that the answer and GetLastError are open_to_read's.
bool probe_to_read(const char16_t* path, std::uint64_t& size);

}  // namespace platform
