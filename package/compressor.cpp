#include "package/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#if KVPAK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace kvpak::detail {

#if KVPAK_HAVE_LIBDEFLATE

struct compressor::chosen_level {
  explicit chosen_level(unsigned level) : state(libdeflate_alloc_compressor(static_cast<int>(level))) {
    if (!state) throw std::bad_alloc();
  }
  ~chosen_level() { libdeflate_free_compressor(state); }

  std::int64_t compress(const unsigned char* data, std::size_t n, unsigned char* out) {
    // libdeflate makes the whole stream in one call and says 0 when it does not fit the room.
    const std::size_t length = libdeflate_zlib_compress(state, data, n, out, static_cast<std::size_t>(bound(n)));
    if (length == 0 || length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return -1;
    return static_cast<std::int64_t>(length);
  }

  libdeflate_compressor* state;
};

unsigned compressor::highest_level() { return 12; }

std::uint64_t compressor::bound(std::uint64_t n) {
  // libdeflate asks for more room than zlib's bound before it starts: a few bytes a block.
  return std::max<std::uint64_t>(deflater::bound(n), libdeflate_zlib_compress_bound(nullptr, static_cast<std::size_t>(n)));
}

#else

struct compressor::chosen_level {
  explicit chosen_level(unsigned level) {
    if (deflateInit(&z, static_cast<int>(level)) != Z_OK) throw std::bad_alloc();
  }
  ~chosen_level() { deflateEnd(&z); }

  std::int64_t compress(const unsigned char* data, std::size_t n, unsigned char* out) {
    if (deflateReset(&z) != Z_OK) return -1;
    const std::int64_t length = deflate_whole(z, data, n, out, bound(n));
    if (length > std::numeric_limits<std::int32_t>::max()) return -1;
    return length;
  }

  z_stream z{};
};

unsigned compressor::highest_level() { return 9; }

std::uint64_t compressor::bound(std::uint64_t n) { return deflater::bound(n); }

#endif

compressor::compressor(unsigned level) : level_(std::min(level, highest_level())) {}

compressor::~compressor() = default;

std::int64_t compressor::compress(const unsigned char* data, std::size_t n, unsigned char* out) {
  if (level_ == 0) return exact_.compress(data, n, out);
  // Made on first use, as the default level's state is: a thread that is given no source to
  // compress allocates nothing.
  if (!chosen_) chosen_ = std::make_unique<chosen_level>(level_);
  return chosen_->compress(data, n, out);
}

}  // namespace kvpak::detail
