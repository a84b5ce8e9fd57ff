#pragma once

#include <algorithm>
#include <cstring>

#include "platform/win32.h"
#include "stg/archive.h"
#include "stg/stream_length_error.h"

namespace tzn::stg {

// Writes every transfer to a file that can be positioned, but moves over each whole block of
// 64 KiB that holds only zeros instead of writing it. Where the system keeps files sparse, a
// package of sparse sources (disk images, preallocated files) then takes no more disk than
// they do, and costs no more than reading them. The bytes read back are the same.
//
// Call end() once everything is written: a file that ends in zeros skipped over must still be
// made that long. A failed write or move raises stream_length_error.
template <class File>
class sparse_writer final : public archive {
 public:
  static constexpr std::uint32_t block = 64 << 10;

  explicit sparse_writer(File* file) : file_(file) {}

  void transfer(void* data, std::uint32_t size) override {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Runs of blocks that are all zero, or all not, each in one call.
    for (std::uint32_t at = 0; at < size;) {
      const bool zero = zero_block(bytes, at, size);
      std::uint32_t end = at;
      do {
        end += std::min(block, size - end);
      } while (end < size && zero_block(bytes, end, size) == zero);
      zero ? skip(end - at) : write(bytes + at, end - at);
      at = end;
    }
  }
  bool is_loading() const override { return false; }

  // Makes the file reach the position written to, when it ends in zeros moved over.
  void end() {
    LARGE_INTEGER zero, at, size;
    zero.QuadPart = 0;
    if (!platform::SetFilePointerEx(file_->handle(), zero, &at, FILE_CURRENT) ||
        !platform::GetFileSizeEx(file_->handle(), &size))
      throw stream_length_error();
    if (size.QuadPart < at.QuadPart && !platform::SetEndOfFile(file_->handle()))
      throw stream_length_error(platform::GetLastError());
  }

 private:
  // Whether a whole block of zeros begins at `at` (a shorter one at the end is written).
  static bool zero_block(const unsigned char* bytes, std::uint32_t at, std::uint32_t size) {
    if (size - at < block) return false;
    const unsigned char* p = bytes + at;
    return p[0] == 0 && std::memcmp(p, p + 1, block - 1) == 0;
  }

  void write(const unsigned char* data, std::uint32_t size) {
    DWORD written = 0;
    if (!platform::WriteFile(file_->handle(), data, size, &written, nullptr))
      throw stream_length_error(platform::GetLastError());
    if (written != size) throw stream_length_error();
  }

  void skip(std::uint32_t size) {
    LARGE_INTEGER by;
    by.QuadPart = size;
    if (!platform::SetFilePointerEx(file_->handle(), by, nullptr, FILE_CURRENT)) throw stream_length_error();
  }

  File* file_;
};

}  // namespace tzn::stg
