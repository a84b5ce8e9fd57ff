#pragma once

#include <cstddef>
#include <cstdint>

#include "kvpak/inspect.h"

struct z_stream_s;

struct z_stream_s;

namespace kvpak::detail {

// Makes zlib streams one after another, each exactly as compress2 makes it at the default
// level, with one zlib state kept from each stream to the next: deflateReset gives the bytes a
// fresh state gives, without allocating its 256 KiB again. Serves one thread at a time.
// Deflates the `n` bytes at `data` into the `room` bytes at `out` through `z`, which the caller
// has set up or reset, fed as compress2 feeds zlib: at most 4 GiB - 1 in and out per call, as
// zlib's counts are 32-bit on Windows. The bytes made, or -1 when the stream does not end in `room`.
std::int64_t deflate_whole(z_stream_s& z, const unsigned char* data, std::uint64_t n, unsigned char* out,
                           std::uint64_t room);

class deflater {
 public:
  deflater() = default;
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  ~deflater();

  // Room enough for the stream of any `n` bytes (zlib's compressBound, in 64 bits).
  static std::uint64_t bound(std::uint64_t n) { return stream_bound(n); }

  // Compresses `n` bytes into `out`, which has room for bound(n), and returns the stream's
  // length; -1 when zlib fails or the stream would not fit a signed 32-bit length.
  std::int64_t compress(const unsigned char* data, std::size_t n, unsigned char* out);

 private:
  z_stream_s* stream_ = nullptr;  // made on first use
};

}  // namespace kvpak::detail
