// Makes zlib streams at a level the caller chooses, one after another, with one state kept from
// each stream to the next (a fresh state per stream costs page faults that dominate on small
// sources). Serves one thread at a time.
//
// Level 0 gives exactly the bytes of compress2 at zlib's default level, the bytes kvpack writes.
// Levels 1 to 12 trade time for size with libdeflate where the build has it; without it they are
// zlib's levels 1 to 9, and a higher level means 9. Any level's streams restore with plain zlib,
// and none is larger than the stored blocks of its bytes: bytes that do not compress are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/zlib_codec.h"

namespace kvpak::detail {

class compressor {
 public:
  explicit compressor(unsigned level = 0);
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;
  ~compressor();

  // The highest level this build has: 12 with libdeflate, 9 with zlib alone.
  static unsigned highest_level();
  // The level that streams are made at, once a level above the highest has become the highest.
  unsigned level() const { return level_; }

  // Room enough for the stream of any `n` bytes at any level.
  static std::uint64_t bound(std::uint64_t n);

  // Compresses `n` bytes into `out`, which has room for bound(n), and returns the stream's
  // length; -1 when compression fails or the stream would not fit a signed 32-bit length.
  std::int64_t compress(const unsigned char* data, std::size_t n, unsigned char* out);

 private:
  struct chosen_level;  // the state of a level other than 0

  unsigned level_;
  deflater exact_;  // level 0
  std::unique_ptr<chosen_level> chosen_;
};

}  // namespace kvpak::detail
