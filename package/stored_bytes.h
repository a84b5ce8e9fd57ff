// The stored bytes of one entry, in a buffer that is handed from one entry to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "platform/large_buffer.h"

namespace kvpak {

// Stored bytes made for one entry. The room is allocated without being filled, so the part
// beyond a stream that turned out short is never touched.
//
// Bytes that lie ready in a buffer shared with other entries (an earlier package's, read in one
// piece) are taken as they lie instead of copied: `shared` points at them and `keeper` keeps
// their buffer alive until the entry is written.
struct stored_bytes {
  platform::large_buffer data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  const unsigned char* shared = nullptr;
  std::shared_ptr<const void> keeper;

  // The stored bytes, wherever they lie.
  const unsigned char* bytes() const { return shared ? shared : data.get(); }

  // Room for `n` bytes; what it held before is not kept. (A moved-from buffer has no data.) A
  // buffer too small grows at least by half: one that serves source after source of growing
  // sizes is then replaced a few times rather than for each, and every new one costs a page
  // fault for each page it is filled into (pages never touched cost nothing).
  unsigned char* room(std::size_t n) {
    let_go();
    if (!data || capacity < n) {
      const std::size_t grown = data ? std::max(n, capacity + capacity / 2) : n;
      data.reset();
      capacity = 0;
      data = platform::make_large_buffer(grown);
      capacity = grown;
    }
    return data.get();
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
