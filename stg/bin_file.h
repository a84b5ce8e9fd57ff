#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "stg/open_mode.h"

namespace tzn::stg {

// The owner of one file handle; INVALID_HANDLE_VALUE when it holds none.
class bin_file {
 public:
  bin_file() = default;
  explicit bin_file(HANDLE handle) : handle_(handle) {}
  // Opens `path` with CreateFileW and the arguments of `mode`; empty when that fails.
  bin_file(const char16_t* path, const open_mode& mode);
  bin_file(bin_file&& other) noexcept : handle_(other.release()) {}
  bin_file& operator=(bin_file&& other) noexcept {
    reset(other.release());
    return *this;
  }
  bin_file(const bin_file&) = delete;
  bin_file& operator=(const bin_file&) = delete;
  ~bin_file() { close(); }

  // Takes over `handle`, closing a different one held before.
  void reset(HANDLE handle);
  // Gives the handle up without closing it.
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void close();

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return is_open(); }
  HANDLE handle() const { return handle_; }

  // The new position, or 0 when the file cannot be positioned.
  std::int64_t seek(std::int64_t offset, seek_origin origin);
  std::int64_t tell() { return seek(0, seek_origin::seek_current); }
  // The file's length, or 0 when it cannot be learnt.
  std::int64_t size() const;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace tzn::stg
