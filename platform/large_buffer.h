// Memory for large buffers that are filled as soon as they are taken: a source read whole, an
// earlier package read a run of entries at a time, a restore's output.
//
// Every fresh page costs a fault when it is first written to, and where faults are dear (a
// virtual machine: about 10 microseconds each) filling 6 MiB of fresh memory costs 80 times as
// long as filling memory that has been filled before. So a buffer comes from the heap while it
// is small and from page storage (page_block.h: whole huge pages where the system has them)
// once it is large, by the same rule as page_allocator's.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/page_block.h"

namespace platform {

// Gives a buffer back as make_large_buffer took it.
struct large_buffer_release {
  std::size_t size = 0;
  void operator()(unsigned char* p) const noexcept { page_allocator<unsigned char>().deallocate(p, size); }
};
using large_buffer = std::unique_ptr<unsigned char[], large_buffer_release>;

// A buffer of `size` bytes, not filled; throws std::bad_alloc when there is no memory.
inline large_buffer make_large_buffer(std::size_t size) {
  return {page_allocator<unsigned char>().allocate(size), large_buffer_release{size}};
}

}  // namespace platform
