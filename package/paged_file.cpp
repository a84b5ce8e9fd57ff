/*
 * Turns absolute package offsets into offsets from base_, splits those into a page number and a
 * place within the page (the low 16 bits), and serves the bytes from pages read on demand or
 * straight from the file. attach() must come first, as the data area is empty until then. Reading
 * can move the shared file position and takes no lock, so calls on one view must not overlap.
 */
#include "package/paged_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kvpak::detail {

paged_file::~paged_file() {
  for (unsigned char* p : pages_)
    if (p) platform::VirtualFree(p, 0, MEM_RELEASE);
}

void paged_file::attach(HANDLE handle, std::uint32_t base) {
  handle_.reset(handle);
  base_ = base;
  // A package ends below 4 GiB, but the file may go on past it. Taking only the low 32 bits of
  // such a file's size would cut the data area short, so the size is capped instead.
  const auto file_size = static_cast<std::uint32_t>(
      std::min<std::int64_t>(handle_.size(), std::numeric_limits<std::uint32_t>::max()));
  data_size_ = file_size > base ? file_size - base : 0;
}

// Only the page where the data ends is short: with 0x12345 bytes, page 0 has 65536 and page 1 has
// 0x2345. For a multiple of 64 KiB the page past the end would get 0, but holds() keeps it from
// being asked for.
std::uint32_t paged_file::page_length(std::uint32_t n) const {
  return n == (data_size_ >> 16) ? (data_size_ & 0xFFFF) : page_size;
}

const unsigned char* paged_file::page(std::uint32_t n) {
  if (pages_[n]) return pages_[n];
  const std::uint32_t length = page_length(n);
  auto* storage = static_cast<unsigned char*>(
      platform::VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!storage) return nullptr;
  handle_.seek(std::int64_t{base_} + std::int64_t{n} * page_size, tzn::stg::seek_origin::seek_begin);
  // A read that comes up short leaves zeros: storage comes zero-filled.
  DWORD got = 0;
  platform::ReadFile(handle_.handle(), storage, length, &got, nullptr);
  pages_[n] = storage;
  return storage;
}

bool paged_file::read_range(ult::dst_buf<unsigned char>& dst, std::uint32_t offset, std::uint32_t size) {
  if (!holds(offset, size)) return false;
  if (size == 0) return true;
  const std::uint64_t rel = offset - base_;
  const std::uint64_t end = rel + size;
  const auto first = static_cast<std::uint32_t>(rel >> 16);
  // The page of the last byte, not of the end: rel 65530 with size 10 touches pages 0 and 1, in
  // chunks of 6 and 4 bytes.
  const auto last = static_cast<std::uint32_t>((end - 1) >> 16);
  if (pages_.size() <= last) pages_.resize(std::size_t{last} + 1, nullptr);
  // Load every page first, so that a failed allocation delivers nothing at all.
  for (std::uint32_t n = first; n <= last; ++n)
    if (!page(n)) return false;

  auto in_page = static_cast<std::uint32_t>(rel & 0xFFFF);
  std::uint32_t remaining = size;
  for (std::uint32_t n = first; remaining > 0; ++n, in_page = 0) {
    const std::uint32_t chunk = std::min(remaining, page_size - in_page);
    if (unsigned char* room = dst.append(chunk)) std::memcpy(room, pages_[n] + in_page, chunk);
    remaining -= chunk;
  }
  return true;
}

bool paged_file::copy_range(std::uint32_t offset, std::uint32_t size, unsigned char* out) {
  if (!holds(offset, size)) return false;
  if (size == 0) return true;
  const std::uint64_t rel = offset - base_;
  const auto first = static_cast<std::uint32_t>(rel >> 16);
  const auto last = static_cast<std::uint32_t>((rel + size - 1) >> 16);
  // The size test comes first because pages_ reaches only as far as the highest page read_range()
  // has asked for.
  bool loaded = last < pages_.size();
  for (std::uint32_t n = first; loaded && n <= last; ++n) loaded = pages_[n] != nullptr;
  if (!loaded) {
    // `offset` is absolute already, so base_ is not added as it is in page().
    handle_.seek(offset, tzn::stg::seek_origin::seek_begin);
    DWORD got = 0;
    platform::ReadFile(handle_.handle(), out, size, &got, nullptr);
    return got == size;
  }
  auto in_page = static_cast<std::uint32_t>(rel & 0xFFFF);
  for (std::uint32_t n = first, remaining = size; remaining > 0; ++n, in_page = 0) {
    const std::uint32_t chunk = std::min(remaining, page_size - in_page);
    std::memcpy(out, pages_[n] + in_page, chunk);
    out += chunk;
    remaining -= chunk;
  }
  return true;
}

}  // namespace kvpak::detail
