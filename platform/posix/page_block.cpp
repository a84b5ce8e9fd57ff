// Page blocks on POSIX: anonymous mappings, placed on a huge page boundary and marked for huge
// pages where the system has them (Linux's transparent huge pages), plain pages elsewhere.
#include "platform/page_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "platform/fault_seam.h"

namespace platform {
namespace {

// The huge page size of the machines that have them (x86-64, and arm64 with 4 KiB pages). A
// block of at least this much begins on such a boundary, or the pages at its ends stay small.
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

page_block::page_block(std::size_t size) {
  if (size == 0) return;
  seam::note_page_block(size);
  if (size > SIZE_MAX - 2 * huge_page) throw std::bad_alloc();
  const bool huge = size >= huge_page;
  const std::size_t length = round_up(size, huge ? huge_page : page_size());
  const std::size_t asked = huge ? length + huge_page : length;
  void* mapped = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* begin = static_cast<std::byte*>(mapped);
  if (huge) {
    // What lies before the first boundary and after the block goes back at once.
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
  data_ = begin;
  size_ = size;
  mapped_ = length;
}

void page_block::release() noexcept {
  if (data_) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace platform
