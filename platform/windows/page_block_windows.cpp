// Page blocks on Windows: committed pages of the ordinary size (large pages need a privilege
// that programs are seldom given), zero-filled and given on first touch.
#include "platform/page_block.h"

#include <windows.h>

#include <new>

#include "platform/fault_seam.h"

namespace platform {

page_block::page_block(std::size_t size) {
  if (size == 0) return;
  seam::note_page_block(size);
  void* pages = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!pages) throw std::bad_alloc();
  data_ = static_cast<std::byte*>(pages);
  size_ = mapped_ = size;
}

void page_block::release() noexcept {
  if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = mapped_ = 0;
}

}  // namespace platform
