#include "package/source_archive.h"

#include <algorithm>
#include <cstring>

#include "stg/stream_length_error.h"

namespace kvpak::detail {

namespace {

constexpr std::size_t most_buffered = std::size_t{1} << 16;

// The buffer need not be larger than what is left of the source: opening a small or damaged
// package then asks for memory in proportion to its file, not for a whole buffer.
std::size_t buffer_length(std::uint64_t position, std::uint64_t size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size > position ? size - position : 0, 1, most_buffered));
}

}  // namespace

source_archive::source_archive(const source& from, std::uint64_t position, std::uint64_t size)
    : from_(from),
      buffer_length_(buffer_length(position, size)),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(buffer_length_)),
      position_(position) {}

void source_archive::transfer(void* data, std::uint32_t size) {
  auto* out = static_cast<unsigned char*>(data);
  std::uint32_t left = size;
  while (left > 0) {
    if (next_ == filled_) {
      // Large fields go straight to their place; small ones through the buffer.
      const std::uint64_t at = position_ + (size - left);
      if (left >= buffer_length_) {
        if (from_.read_at(at, out, left) != left) throw tzn::stg::stream_length_error();
        break;
      }
      filled_ = from_.read_at(at, buffer_.get(), buffer_length_);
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
