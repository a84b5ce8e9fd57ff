// The sources the library itself offers: a package file, read with positioned reads, and a
// block of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "kvpak/source.h"
#include "platform/win32.h"
#include "stg/bin_file.h"

namespace kvpak::detail {

class file_source final : public source {
 public:
  // Opens `path` for reading. On failure sets `ec` (errc::not_found or errc::io_error) and
  // `why` to the system's reason.
  file_source(const std::filesystem::path& path, std::error_code& ec, std::string& why);
  // Takes over a handle the caller has opened for reading (it is closed with the source). A
  // size the system cannot tell counts as 0, so that no package is found in it.
  explicit file_source(HANDLE handle) noexcept;

  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const override;

 private:
  tzn::stg::bin_file file_;
  std::uint64_t size_ = 0;
};

class memory_source final : public source {
 public:
  memory_source(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}

  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const override;

 private:
  const unsigned char* data_;
  std::size_t size_;
};

// The system's words for an error code that platform::GetLastError() gave.
std::string system_reason(DWORD code);

// The UTF-16 form of a path, as the platform calls take it.
std::u16string platform_path(const std::filesystem::path& path);

}  // namespace kvpak::detail
