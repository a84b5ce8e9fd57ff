// The Adler-32 checksum that ends every zlib stream.
//
// zlib computes it a byte at a time as it compresses; over a large tree that is about a percent
// of a pack's processor time. Computed here over whole sources, 32 bytes at a step where the
// processor has AVX2, it takes about a fifth of zlib's time over bytes in the cache. The
// checksum is the same; only the work differs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvpak::detail {

// The checksum of `n` bytes at `data`, continuing from `adler` (1 for a new one), as zlib's
// adler32() gives it.
std::uint32_t adler32(std::uint32_t adler, const unsigned char* data, std::size_t n);

}  // namespace kvpak::detail
