#include "package/work_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kvpak::detail {
namespace {

// Rooms from this size on are page blocks of their own; smaller ones come from the heap as they
// are, where a room given back is soon used again.
constexpr std::size_t pages_from = std::size_t{256} << 10;
// Large rooms grow in whole steps of this size (a huge page), so that a run of ever larger
// entries does not make a room for each.
constexpr std::size_t page_step = std::size_t{2} << 20;

}  // namespace

unsigned char* work_buffer::grow(std::size_t size, std::size_t kept) {
  if (kept == 0) release();  // nothing kept: never both at once
  platform::page_block pages;
  std::unique_ptr<unsigned char[]> heap;
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  if (size >= pages_from) {
    capacity = (size + page_step - 1) / page_step * page_step;
    pages = platform::page_block(capacity);
    data = reinterpret_cast<unsigned char*>(pages.data());
  } else {
    capacity = std::max<std::size_t>(size, 1);
    heap.reset(new unsigned char[capacity]);
    data = heap.get();
  }
  if (kept) std::memcpy(data, data_, std::min(kept, capacity_));
  pages_ = std::move(pages);
  heap_ = std::move(heap);
  data_ = data;
  capacity_ = capacity;
  return data_;
}

void work_buffer::release() {
  pages_ = platform::page_block();
  heap_.reset();
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace kvpak::detail
