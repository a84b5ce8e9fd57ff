/*
 * Drains the buffer first, then refills it for a short remainder or reads a long one straight into
 * the caller's memory. The file's pointer runs ahead of position() by the bytes still buffered.
 */
#include "stg/buffered_reader.h"

#include <algorithm>
#include <cstring>

#include "stg/stream_length_error.h"

namespace tzn::stg {

buffered_reader::buffered_reader(bin_file* file)
    : buffer_(new unsigned char[buffer_size]()),
      position_(static_cast<std::uint32_t>(file->tell())),
      file_(file) {}

void buffered_reader::transfer(void* data, std::uint32_t size) {
  position_ += size;
  auto* out = static_cast<unsigned char*>(data);
  const std::uint32_t first = std::min(size, filled_ - read_offset_);
  if (first > 0) std::memcpy(out, buffer_.get() + read_offset_, first);
  const std::uint32_t rest = size - first;
  if (rest == 0) {
    read_offset_ += size;
    return;
  }

  DWORD got = 0;
  // With 10 bytes buffered, a request for 4005 leaves rest at 3995; a full refill covers it and
  // keeps 5 for the next call.
  if (rest < buffer_size) {
    // A refill may come up short near the end of the file; only the bytes asked for must be there.
    platform::ReadFile(file_->handle(), buffer_.get(), buffer_size, &got, nullptr);
    if (got < rest) throw stream_length_error();
    std::memcpy(out + first, buffer_.get(), rest);
    read_offset_ = rest;
    filled_ = got;
  } else {
    platform::ReadFile(file_->handle(), out + first, rest, &got, nullptr);
    // Equal offsets mark the buffer as used up, so the next nonempty request reads the file again.
    read_offset_ = filled_ = buffer_size;
    if (got != rest) throw stream_length_error();
  }
}

}  // namespace tzn::stg
