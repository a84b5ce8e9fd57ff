/*
 * Holds one file handle for positioning and size queries, with INVALID_HANDLE_VALUE meaning none,
 * whether the open failed or close() has run.
 */
#include "stg/bin_file.h"

namespace tzn::stg {

bin_file::bin_file(const char16_t* path, const open_mode& mode)
    : handle_(platform::CreateFileW(path, mode.access, mode.share, nullptr, mode.disposition, mode.flags,
                                    nullptr)) {}

void bin_file::reset(HANDLE handle) {
  // Given its own handle, going on would close it and then keep the closed handle.
  if (handle == handle_) return;
  close();
  handle_ = handle;
}

void bin_file::close() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  platform::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

std::int64_t bin_file::seek(std::int64_t offset, seek_origin origin) {
  LARGE_INTEGER distance, position;
  distance.QuadPart = offset;
  // The origin is passed on as a number, so seek_origin must use the values of FILE_BEGIN,
  // FILE_CURRENT and FILE_END.
  if (!platform::SetFilePointerEx(handle_, distance, &position, static_cast<DWORD>(origin))) return 0;
  return position.QuadPart;
}

std::int64_t bin_file::size() const {
  LARGE_INTEGER size;
  if (!platform::GetFileSizeEx(handle_, &size)) return 0;
  return size.QuadPart;
}

}  // namespace tzn::stg
