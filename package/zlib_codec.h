#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ult/dst_buf.h"

// The zlib stream of `n` bytes, as compress2 makes it at the default level; empty when zlib
// fails or the stream would not fit a signed 32-bit length.
std::optional<std::vector<unsigned char>> compress_stream(const unsigned char* data, std::size_t n);

// Restores a whole zlib stream, whatever its ratio, and delivers it to `dst` in one append.
// Returns the restored length, or -1 when the stream is damaged or incomplete (nothing is
// then delivered).
std::int64_t decompress_entry(const unsigned char* stored, std::size_t stored_size,
                              ult::dst_buf<unsigned char>& dst);
