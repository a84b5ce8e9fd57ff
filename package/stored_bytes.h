// The stored bytes of one entry, in a buffer that is handed from one entry to the next.
#pragma once

#include <cstddef>
#include <memory>

namespace kvpak {

// Stored bytes made for one entry. The room is allocated without being filled, so the part
// beyond a stream that turned out short is never touched.
//
// Bytes that lie ready in a buffer shared with other entries (an earlier package's, read in one
// piece) are taken as they lie instead of copied: `shared` points at them and `keeper` keeps
// their buffer alive until the entry is written.
struct stored_bytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
  const unsigned char* shared = nullptr;
  std::shared_ptr<const void> keeper;

  // The stored bytes, wherever they lie.
  const unsigned char* bytes() const { return shared ? shared : data.get(); }

  // Room for `n` bytes; what it held before is not kept. (A moved-from buffer has no data.)
  unsigned char* room(std::size_t n) {
    let_go();
    if (!data || capacity < n) {
      data = std::make_unique_for_overwrite<unsigned char[]>(n);
      capacity = n;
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
