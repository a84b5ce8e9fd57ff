#include "package/file_finder.h"

namespace kvpak::detail {

void file_finder::first(const char16_t* pattern, bool pass_over_leading_dots) {
  close();
  // Names and kinds are all a walk needs: on POSIX they cost no call per entry.
  handle_ = platform::FindFirstFileExW(pattern, FindExInfoBasic, &data_, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
  failure_ = is_open() ? 0 : platform::GetLastError();
  while (pass_over_leading_dots && is_open() && name()[0] == u'.') next();
}

void file_finder::next() {
  if (!is_open()) return;
  if (!platform::FindNextFileW(handle_, &data_)) {
    platform::FindClose(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
}

void file_finder::close() {
  if (!is_open()) return;
  platform::FindClose(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

}  // namespace kvpak::detail
