#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ult/dst_buf.h"

// The zlib stream of `n` bytes, as compress2 makes it at the default level; empty when zlib
// fails or the stream would not fit a signed 32-bit length.
std::optional<std::vector<unsigned char>> compress_stream(const unsigned char* data, std::size_t n);

struct z_stream_s;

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

 private:
  z_stream_s* stream_ = nullptr;  // made on first use
  std::unique_ptr<unsigned char[]> out_;
  std::size_t capacity_ = 0;
};
