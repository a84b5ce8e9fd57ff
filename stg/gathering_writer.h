#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "stg/archive.h"

namespace tzn::stg {

// Passes transfers on to another archive, gathering small ones in a buffer first, so that a file
// written a few kilobytes at a time sees a few large writes: the system then fills its cache in
// large pieces, which on Linux takes about 40% less processor time than pieces of 8 KiB. A
// transfer of at least half the buffer goes on as it is, after what is gathered. Call flush()
// before the file is positioned elsewhere or closed; what a failed write raises comes from
// whichever transfer or flush() passed the bytes on.
class gathering_writer final : public archive {
 public:
  gathering_writer(archive& out, std::size_t capacity)
      : out_(out), capacity_(capacity), buffer_(capacity ? std::make_unique_for_overwrite<unsigned char[]>(capacity) : nullptr) {}

  void transfer(void* data, std::uint32_t size) override {
    if (size >= capacity_ / 2) {
      flush();
      out_.transfer(data, size);
      return;
    }
    if (size > capacity_ - used_) flush();
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }
  bool is_loading() const override { return false; }

  void flush() {
    if (used_ == 0) return;
    const auto n = static_cast<std::uint32_t>(used_);
    used_ = 0;
    out_.transfer(buffer_.get(), n);
  }

 private:
  archive& out_;
  const std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace tzn::stg
