#include "package/work_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/huge_pages.h"

namespace kvpak::detail {
namespace {

// Rooms from this size on are whole huge pages of their own; smaller ones come from the heap
// as they are, where a room given back is soon used again.
constexpr std::size_t pages_from = std::size_t{256} << 10;
constexpr std::size_t page_unit = platform::huge_page_size;

}  // namespace

unsigned char* work_buffer::grow(std::size_t size, std::size_t kept) {
  if (kept == 0) release();  // nothing kept: never both at once
  const bool pages = size >= pages_from;
  const std::size_t capacity = pages ? (size + page_unit - 1) / page_unit * page_unit : std::max<std::size_t>(size, 1);
  unsigned char* data = nullptr;
  if (pages) {
    data = static_cast<unsigned char*>(::operator new(capacity, std::align_val_t{page_unit}));
    platform::prefer_huge_pages(data, capacity);
  } else {
    data = new unsigned char[capacity];
  }
  if (kept) std::memcpy(data, data_, std::min(kept, capacity_));
  release();
  data_ = data;
  capacity_ = capacity;
  pages_ = pages;
  return data_;
}

void work_buffer::release() {
  if (!data_) return;
  if (pages_)
    ::operator delete(data_, std::align_val_t{page_unit});
  else
    delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
  pages_ = false;
}

}  // namespace kvpak::detail
