// Pages on Windows: committed pages of the ordinary size (large pages need a privilege that
// programs are seldom given), zero-filled and given on first touch.
#include "platform/page_block.h"

#include <windows.h>

#include <new>

#include "platform/fault_seam.h"

namespace platform {

std::byte* allocate_pages(std::size_t size) {
  if (size == 0) size = 1;
  seam::note_page_block(size);
  void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!pages) throw std::bad_alloc();
  return static_cast<std::byte*>(pages);
}

void free_pages(std::byte* pages, std::size_t) noexcept {
  if (pages) ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace platform
