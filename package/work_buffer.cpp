/*
 * Replaces a work buffer's block with a new one, copying over the leading bytes the caller wants
 * kept.
 */
#include "package/work_buffer.h"

#include <algorithm>
#include <cstring>

namespace kvpak::detail {

unsigned char* work_buffer::grow(std::size_t size, std::size_t kept) {
  if (kept == 0) release();  // nothing kept: never both at once
  const std::size_t capacity = std::max<std::size_t>({size, capacity_ + capacity_ / 2, 1});
  platform::large_buffer data = platform::make_large_buffer(capacity);
  // Capped at the old capacity, so a larger `kept` never reads past the old block.
  if (kept) std::memcpy(data.get(), data_.get(), std::min(kept, capacity_));
  data_ = std::move(data);
  capacity_ = capacity;
  return data_.get();
}

}  // namespace kvpak::detail
