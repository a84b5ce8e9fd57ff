// The stored bytes of one entry, in a buffer that is handed from one entry to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "package/work_buffer.h"

namespace kvpak {

// Stored bytes made for one entry. The room is allocated without being filled, so the part
// beyond a stream that turned out short is never touched.
//
// Bytes that lie ready in a buffer shared with other entries (an earlier package's, read in one
// piece) are taken as they lie instead of copied: `shared` points at them and `keeper` keeps
// their buffer alive until the entry is written.
struct stored_bytes {
  detail::work_buffer data;
  std::size_t size = 0;
  const unsigned char* shared = nullptr;
  std::shared_ptr<const void> keeper;

  // The stored bytes, wherever they lie.
  const unsigned char* bytes() const { return shared ? shared : data.get(); }

  // Room for `n` bytes; what it held before is not kept. (A moved-from buffer has no data.)
  unsigned char* room(std::size_t n) {
    let_go();
    return data.room(n);
  }

  // Takes the `n` bytes at `at`, which `owner` keeps alive, as the stored bytes.
  void share(std::shared_ptr<const void> owner, const unsigned char* at, std::size_t n) {
    keeper = std::move(owner);
    shared = at;
    size = n;
  }

  // Lets go of shared bytes: a buffer kept for the next entry keeps nothing else alive.
  void let_go() {
    shared = nullptr;
    keeper.reset();
  }
};

}  // namespace kvpak
