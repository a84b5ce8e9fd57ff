// Memory for large buffers that are filled as soon as they are taken: a source read whole, an
// earlier package read a run of entries at a time, the stored bytes of a large entry.
//
// Every fresh page costs a fault when it is first written to, and where faults are dear (a
// virtual machine: about 10 microseconds each) filling 6 MiB of fresh memory costs 80 times as
// long as filling memory that has been filled before. On Linux a buffer of 1 MiB or more is
// asked for in whole huge pages where the system allows them (transparent huge pages in
// "always" or "madvise" mode), one fault per 2 MiB; elsewhere it is ordinary memory.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace platform {

// At least `size` bytes, not initialised; null when there is no memory. Give it back with
// free_large_buffer and the same size.
unsigned char* allocate_large_buffer(std::size_t size) noexcept;
void free_large_buffer(unsigned char* buffer, std::size_t size) noexcept;

// Gives a buffer back as allocate_large_buffer gave it.
struct large_buffer_release {
  std::size_t size = 0;
  void operator()(unsigned char* p) const noexcept { free_large_buffer(p, size); }
};
using large_buffer = std::unique_ptr<unsigned char[], large_buffer_release>;

// A buffer of at least `size` bytes; throws std::bad_alloc when there is no memory.
inline large_buffer make_large_buffer(std::size_t size) {
  unsigned char* p = allocate_large_buffer(size);
  if (!p) throw std::bad_alloc();
  return {p, large_buffer_release{size}};
}

}  // namespace platform
