// Pages on POSIX: anonymous mappings. One of a huge page or more begins on a huge page boundary
// and is marked for huge pages where the system has them (Linux's transparent huge pages).
#include "platform/page_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "platform/fault_seam.h"

namespace platform {
namespace {

// The huge page size of the machines that have them (x86-64, and arm64 with 4 KiB pages).
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// What the mapping of a block of `size` bytes spans from its start.
std::size_t mapped_length(std::size_t size) { return round_up(size, size >= huge_page ? huge_page : page_size()); }

}  // namespace

std::byte* allocate_pages(std::size_t size) {
  if (size == 0) size = 1;
  if (size > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
  seam::note_page_block(size);
  const std::size_t length = mapped_length(size);
  const bool huge = size >= huge_page;
  // A huge one is mapped a huge page longer, and what lies before the first boundary and
  // after the block is given back at once.
  const std::size_t asked = huge ? length + huge_page : length;
  void* mapped = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* begin = static_cast<std::byte*>(mapped);
  if (huge) {
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    const std::size_t head = round_up(at, huge_page) - at;
    if (head) ::munmap(begin, head);
    if (huge_page - head) ::munmap(begin + head + length, huge_page - head);
    begin += head;
#ifdef MADV_HUGEPAGE
    // Advice only: where it is refused the block works as well on small pages.
    ::madvise(begin, length, MADV_HUGEPAGE);
#endif
  }
  return begin;
}

void free_pages(std::byte* pages, std::size_t size) noexcept {
  if (pages) ::munmap(pages, mapped_length(size == 0 ? 1 : size));
}

}  // namespace platform
