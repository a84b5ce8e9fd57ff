#include "platform/huge_pages.h"

namespace platform {

// Windows gives large pages only to blocks allocated as such by a process that holds the right
// to lock pages in memory, never to memory it already has: small pages it is.
void prefer_huge_pages(void*, std::size_t) noexcept {}

}  // namespace platform
