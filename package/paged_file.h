#pragma once

#include <cstdint>
#include <vector>

#include "stg/bin_file.h"
#include "ult/dst_buf.h"

namespace kvpak::detail {

// The read-only view of a package's data area through 64 KiB pages. A page is read from the
// file, whole, the first time a request touches it and kept until the view is destroyed, so
// the file is expected not to change while the view is open.
class paged_file {
 public:
  static constexpr std::uint32_t page_size = 65536;

  paged_file() = default;
  paged_file(const paged_file&) = delete;
  paged_file& operator=(const paged_file&) = delete;
  ~paged_file();

  // Takes over the package's handle; the data area starts at the absolute offset `base` and
  // runs to the end of the file.
  void attach(HANDLE handle, std::uint32_t base);

  // Delivers the `size` bytes at the absolute offset `offset` to `dst`, one append per page
  // touched (a null append drops only its chunk). False, with nothing delivered, when the range
  // does not lie inside the data area or a page's storage cannot be had.
  bool read_range(ult::dst_buf<unsigned char>& dst, std::uint32_t offset, std::uint32_t size);

  // Whether the range lies inside the data area: test it before making room for a copy.
  bool holds(std::uint32_t offset, std::uint32_t size) const {
    return offset >= base_ && std::uint64_t{offset - base_} + size <= data_size_;
  }

  // Copies the `size` bytes at `offset` to `out`: from the pages when all of them are loaded,
  // else straight from the file in one read, without loading pages for it. False when the range
  // does not lie inside the data area or the file comes up short.
  bool copy_range(std::uint32_t offset, std::uint32_t size, unsigned char* out);

 private:
  // The storage of page n, loaded on first use; null when it cannot be allocated.
  const unsigned char* page(std::uint32_t n);
  std::uint32_t page_length(std::uint32_t n) const;

  std::vector<unsigned char*> pages_;
  std::uint32_t base_ = 0;
  std::uint32_t data_size_ = 0;
  tzn::stg::bin_file handle_;
};

}  // namespace kvpak::detail
