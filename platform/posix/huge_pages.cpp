#include "platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void prefer_huge_pages(void* block, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  // madvise takes whole pages: the huge pages that lie wholly within the block.
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + huge_page_size - 1) / huge_page_size * huge_page_size;
  const std::uintptr_t end = (begin + size) / huge_page_size * huge_page_size;
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

}  // namespace platform
