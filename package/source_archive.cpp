#include "package/source_archive.h"

#include <algorithm>
#include <cstring>

#include "stg/stream_length_error.h"

namespace kvpak::detail {

source_archive::source_archive(const source& from, std::uint64_t position)
    : from_(from), buffer_(std::make_unique_for_overwrite<unsigned char[]>(buffer_size)), position_(position) {}

void source_archive::transfer(void* data, std::uint32_t size) {
  auto* out = static_cast<unsigned char*>(data);
  std::uint32_t left = size;
  while (left > 0) {
    if (next_ == filled_) {
      // Large fields go straight to their place; small ones through the buffer.
      const std::uint64_t at = position_ + (size - left);
      if (left >= buffer_size) {
        if (from_.read_at(at, out, left) != left) throw tzn::stg::stream_length_error();
        break;
      }
      filled_ = from_.read_at(at, buffer_.get(), buffer_size);
      next_ = 0;
      if (filled_ == 0) throw tzn::stg::stream_length_error();
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, filled_ - next_));
    std::memcpy(out, buffer_.get() + next_, n);
    out += n, next_ += n, left -= n;
  }
  position_ += size;
  ++transfers_;
}

}  // namespace kvpak::detail
