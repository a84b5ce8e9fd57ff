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

namespace platform {

// At least `size` bytes, not initialised; null when there is no memory. Give it back with
// free_large_buffer and the same size.
unsigned char* allocate_large_buffer(std::size_t size) noexcept;
void free_large_buffer(unsigned char* buffer, std::size_t size) noexcept;

}  // namespace platform
