#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <new>

namespace platform {
namespace {

#ifdef MADV_HUGEPAGE
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t mapped_from = std::size_t{1} << 20;

// Whole huge pages: a buffer of 1 MiB to 2 MiB takes one, which costs less to fill than the
// 256 to 512 faults of its ordinary pages.
std::size_t mapped_length(std::size_t size) { return (size + huge_page - 1) / huge_page * huge_page; }
#endif

}  // namespace

unsigned char* allocate_large_buffer(std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  if (size >= mapped_from) {
    const std::size_t length = mapped_length(size);
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    ::madvise(p, length, MADV_HUGEPAGE);  // a hint: refused, the pages are ordinary ones
    return static_cast<unsigned char*>(p);
  }
#endif
  return new (std::nothrow) unsigned char[size];
}

void free_large_buffer(unsigned char* buffer, std::size_t size) noexcept {
  if (!buffer) return;
#ifdef MADV_HUGEPAGE
  if (size >= mapped_from) {
    ::munmap(buffer, mapped_length(size));
    return;
  }
#endif
  delete[] buffer;
}

}  // namespace platform
