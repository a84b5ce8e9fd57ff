// The stored bytes of one entry, in a buffer that is handed from one entry to the next.
#pragma once

#include <cstddef>
#include <memory>

namespace kvpak {

// Stored bytes made for one entry. The room is allocated without being filled, so the part
// beyond a stream that turned out short is never touched.
struct stored_bytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  // Room for `n` bytes; what it held before is not kept. (A moved-from buffer has no data.)
  unsigned char* room(std::size_t n) {
    if (!data || capacity < n) {
      data = std::make_unique_for_overwrite<unsigned char[]>(n);
      capacity = n;
    }
    return data.get();
  }
};

}  // namespace kvpak
