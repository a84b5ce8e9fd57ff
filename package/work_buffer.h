// A buffer kept from one use to the next and grown to fit: a restore's output, an entry's stored
// bytes. It grows by half at least, so that one serving ever larger uses is replaced a few times
// rather than for each, and large ones lie in page storage (platform/large_buffer.h): filling
// fresh memory costs a page fault for every 4 KiB otherwise, and on a virtual machine those
// faults cost more than restoring into the memory does.
#pragma once

#include <cstddef>
#include <utility>

#include "platform/large_buffer.h"

namespace kvpak::detail {

class work_buffer {
 public:
  work_buffer() = default;
  work_buffer(work_buffer&& other) noexcept
      : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}
  work_buffer& operator=(work_buffer&& other) noexcept {
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  unsigned char* get() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }

  // Room for at least `size` bytes; what the buffer held is not kept. Throws std::bad_alloc.
  unsigned char* room(std::size_t size) { return size <= capacity_ && data_ ? data_.get() : grow(size, 0); }
  // Room for at least `size` bytes that keeps the first `kept` bytes it held. Throws std::bad_alloc.
  unsigned char* grow(std::size_t size, std::size_t kept);
  // Gives the memory back.
  void release() {
    data_.reset();
    capacity_ = 0;
  }

 private:
  platform::large_buffer data_;
  std::size_t capacity_ = 0;
};

}  // namespace kvpak::detail
