#include "package/compressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "package/adler32.h"

#if KVPAK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace kvpak::detail {

namespace {

// Deflate's stored blocks hold at most this many bytes each, behind 5 bytes of their own.
constexpr std::size_t stored_block_most = 65535;

std::uint64_t stored_stream_length(std::uint64_t n) {
  const std::uint64_t blocks = std::max<std::uint64_t>(1, (n + stored_block_most - 1) / stored_block_most);
  return 2 + n + 5 * blocks + 4;
}

// The zlib stream that holds `n` bytes as they are, in stored blocks: the least room any stream
// of bytes that do not compress can take, made as fast as the bytes can be copied. Returns its
// length. (`out` has room for stored_stream_length(n), which is within zlib's bound.)
std::int64_t stored_stream(const unsigned char* data, std::size_t n, unsigned char* out) {
  unsigned char* at = out;
  *at++ = 0x78;  // a 32 KiB window, the fastest level: the header a stream of stored blocks has
  *at++ = 0x01;
  std::size_t done = 0;
  do {
    const std::size_t chunk = std::min(n - done, stored_block_most);
    const bool last = done + chunk == n;
    *at++ = last ? 1 : 0;
    const auto length = static_cast<std::uint16_t>(chunk);
    const auto complement = static_cast<std::uint16_t>(~length);
    *at++ = static_cast<unsigned char>(length);
    *at++ = static_cast<unsigned char>(length >> 8);
    *at++ = static_cast<unsigned char>(complement);
    *at++ = static_cast<unsigned char>(complement >> 8);
    if (chunk) std::memcpy(at, data + done, chunk);
    at += chunk;
    done += chunk;
  } while (done < n);
  const std::uint32_t sum = adler32(1, data, n);
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<unsigned char>(sum >> shift);
  return at - out;
}

}  // namespace

#if KVPAK_HAVE_LIBDEFLATE

struct compressor::chosen_level {
  explicit chosen_level(unsigned level) : state(libdeflate_alloc_compressor(static_cast<int>(level))) {
    if (!state) throw std::bad_alloc();
  }
  ~chosen_level() {
    libdeflate_free_compressor(state);
    libdeflate_free_compressor(sampler);
  }

  // Whether `n` bytes look as if no level compresses them: pieces of them at the start, the
  // middle and the end, compressed at the fastest level, save nothing at all. Such bytes (most
  // images, sounds, archives) cost a compressor much of its time for a stream hardly smaller, if
  // at all, than their stored blocks. Small sources are compressed at once.
  bool looks_incompressible(const unsigned char* data, std::size_t n) {
    constexpr std::size_t sample = std::size_t{8} << 10;
    if (n < 8 * sample) return false;
    if (!sampler && !(sampler = libdeflate_alloc_compressor(1))) throw std::bad_alloc();
    unsigned char out[sample];
    for (const std::size_t at : {std::size_t{0}, n / 2, n - sample}) {
      const std::size_t made = libdeflate_deflate_compress(sampler, data + at, sample, out, sizeof out);
      if (made != 0) return false;  // it fitted in no more bytes than it has
    }
    return true;
  }

  std::int64_t compress(const unsigned char* data, std::size_t n, unsigned char* out) {
    // libdeflate makes the whole stream in one call and says 0 when it does not fit the room.
    const std::size_t length = libdeflate_zlib_compress(state, data, n, out, static_cast<std::size_t>(bound(n)));
    if (length == 0 || length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return -1;
    return static_cast<std::int64_t>(length);
  }

  libdeflate_compressor* state;
  libdeflate_compressor* sampler = nullptr;  // fastest level, for looks_incompressible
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

  // The pieces that tell would cost another zlib state per thread: zlib compresses everything.
  bool looks_incompressible(const unsigned char*, std::size_t) { return false; }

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
  // Any zlib stream restores for every reader: the smaller of the compressor's and the stored
  // blocks', the latter alone where the bytes look as if they would not compress.
  if (chosen_->looks_incompressible(data, n)) return stored_stream(data, n, out);
  const std::int64_t length = chosen_->compress(data, n, out);
  if (length < 0 || static_cast<std::uint64_t>(length) <= stored_stream_length(n)) return length;
  return stored_stream(data, n, out);
}

}  // namespace kvpak::detail
