#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ult/dst_buf.h"

struct z_stream_s;

namespace kvpak::detail {

// Makes zlib streams one after another, each exactly as compress2 makes it at the default
// level, with one zlib state kept from each stream to the next: deflateReset gives the bytes a
// fresh state gives, without allocating its 256 KiB again. Serves one thread at a time.
class deflater {
 public:
  deflater() = default;
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  ~deflater();

  // Room enough for the stream of any `n` bytes (zlib's compressBound, in 64 bits).
  static std::uint64_t bound(std::uint64_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }

  // Compresses `n` bytes into `out`, which has room for bound(n), and returns the stream's
  // length; -1 when zlib fails or the stream would not fit a signed 32-bit length.
  std::int64_t compress(const unsigned char* data, std::size_t n, unsigned char* out);

 private:
  z_stream_s* stream_ = nullptr;  // made on first use
};

// Restores whole zlib streams, one after another, with one zlib state and one output buffer
// kept from each stream to the next. Serves one thread at a time.
class inflater {
 public:
  inflater() = default;
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  ~inflater();

  // Restores the stream at the start of `stored`, whatever its ratio, and delivers it to `dst`
  // in one append. Bytes after the end of the stream are ignored, as zlib's one-call restore
  // ignores them. Returns the restored length, or -1 when the stream is damaged, incomplete, or
  // restores to more than one append can take (nothing is then delivered).
  std::int64_t decompress_entry(const unsigned char* stored, std::size_t stored_size,
                                ult::dst_buf<unsigned char>& dst);

  // Whether `stored` is one complete zlib stream, with nothing after it, that restores to
  // exactly the `size` bytes at `content`. It is restored a piece at a time and compared as it
  // comes, so the check stops at the first difference and holds no copy of the content.
  bool restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                   std::size_t size);

 private:
  // The zlib state, made on first use and reset for each later stream; false when zlib fails.
  bool start();

  z_stream_s* stream_ = nullptr;
  std::unique_ptr<unsigned char[]> out_;
  std::size_t capacity_ = 0;
};

}  // namespace kvpak::detail
