#include "platform/large_buffer.h"

#include <new>

namespace platform {

// Large pages need a privilege that programs seldom hold: ordinary memory.
unsigned char* allocate_large_buffer(std::size_t size) noexcept { return new (std::nothrow) unsigned char[size]; }

void free_large_buffer(unsigned char* buffer, std::size_t) noexcept { delete[] buffer; }

}  // namespace platform
