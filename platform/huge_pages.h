// Memory filled at once in large blocks: the system's huge pages, where it has them.
#pragma once

#include <cstddef>

namespace platform {

// The size of a huge page where the system may give them (and the alignment a block needs to
// lie on them).
inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// Asks that the whole huge pages within [block, block + size) be backed by huge pages: a block
// filled at once then costs one page fault per huge page instead of one per small page, which
// on a virtual machine is most of what filling fresh memory costs. A wish that may go
// unanswered, and nothing else changes: the memory stays the caller's, as it was.
void prefer_huge_pages(void* block, std::size_t size) noexcept;

}  // namespace platform
