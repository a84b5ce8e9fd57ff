#pragma once

#include <cstdint>
#include <memory>

#include "stg/archive.h"
#include "stg/bin_file.h"

namespace tzn::stg {

// Reads a file forward through a 4000-byte buffer, so that the many small fields of an index
// do not each cost a system call. A request that the file cannot supply in full raises
// stream_length_error.
class buffered_reader final : public archive {
 public:
  static constexpr std::uint32_t buffer_size = 4000;

  // Starts reading wherever the file's pointer stands.
  explicit buffered_reader(bin_file* file);

  void transfer(void* data, std::uint32_t size) override;
  bool is_loading() const override { return true; }

  // The file position where the reader started plus every byte requested since.
  std::uint32_t position() const { return position_; }

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint32_t read_offset_ = buffer_size;  // next byte to deliver
  std::uint32_t filled_ = buffer_size;       // end of the bytes the last refill supplied
  std::uint32_t position_;
  bin_file* file_;
};

}  // namespace tzn::stg
