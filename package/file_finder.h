#pragma once

#include "platform/win32.h"

namespace kvpak::detail {

// One directory search. `first` passes over the run of names beginning with '.' with which a
// listing starts (the file system reports "." and ".." there), unless told to keep them.
class file_finder {
 public:
  file_finder() = default;
  file_finder(const file_finder&) = delete;
  file_finder& operator=(const file_finder&) = delete;
  ~file_finder() { close(); }

  void first(const char16_t* pattern, bool pass_over_leading_dots = true);
  void next();
  void close();

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  // The current entry's name while a search is open, null otherwise.
  const char16_t* name() const { return is_open() ? platform::found_name(data_) : nullptr; }
  DWORD attributes() const { return data_.dwFileAttributes; }
  // Why the last `first` found nothing to search (GetLastError of FindFirstFileW); 0 when it
  // started a search.
  DWORD failure() const { return failure_; }

 private:
  WIN32_FIND_DATAW data_{};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD failure_ = 0;
};

}  // namespace kvpak::detail
