// A buffer that restoring keeps from one entry to the next and grows to fit. Large rooms are
// page blocks (platform/page_block.h): filling fresh memory costs a page fault for every 4 KiB
// otherwise, and on a virtual machine those faults cost more than restoring into the memory does.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/page_block.h"

namespace kvpak::detail {

class work_buffer {
 public:
  unsigned char* get() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Room for at least `size` bytes; what the buffer held is not kept. Throws std::bad_alloc.
  unsigned char* room(std::size_t size) { return size <= capacity_ ? data_ : grow(size, 0); }
  // Room for at least `size` bytes that keeps the first `kept` bytes it held. Throws std::bad_alloc.
  unsigned char* grow(std::size_t size, std::size_t kept);
  // Gives the memory back.
  void release();

 private:
  platform::page_block pages_;             // a large room
  std::unique_ptr<unsigned char[]> heap_;  // a small one
  unsigned char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace kvpak::detail
