#include "package/zlib_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

std::optional<std::vector<unsigned char>> compress_stream(const unsigned char* data, std::size_t n) {
  // zlib's own bound is enough for any input: a larger buffer changes nothing in the stream.
  if (n > std::numeric_limits<uLong>::max()) return std::nullopt;
  const uLong bound = compressBound(static_cast<uLong>(n));
  if (bound < n) return std::nullopt;  // the bound itself overflowed
  // Compress into a scratch buffer of the thread's and return exactly the stream's bytes, so
  // that a kept stream holds no more memory than its length.
  thread_local std::unique_ptr<unsigned char[]> scratch;
  thread_local std::size_t scratch_size = 0;
  if (scratch_size < bound) {
    scratch = std::make_unique_for_overwrite<unsigned char[]>(bound);
    scratch_size = bound;
  }
  uLongf length = bound;
  const int status = compress2(scratch.get(), &length, data, static_cast<uLong>(n), Z_DEFAULT_COMPRESSION);
  std::optional<std::vector<unsigned char>> stream;
  if (status == Z_OK && length <= static_cast<uLongf>(std::numeric_limits<std::int32_t>::max()))
    stream.emplace(scratch.get(), scratch.get() + length);
  // A scratch buffer left from one large source would stay with the thread for good.
  if (scratch_size > (std::size_t{1} << 22)) {
    scratch.reset();
    scratch_size = 0;
  }
  return stream;
}

inflater::~inflater() {
  if (!stream_) return;
  inflateEnd(stream_);
  delete stream_;
}

std::int64_t inflater::decompress_entry(const unsigned char* stored, std::size_t stored_size,
                                        ult::dst_buf<unsigned char>& dst) {
  if (!stream_) {
    auto z = std::make_unique<z_stream>();
    if (inflateInit(z.get()) != Z_OK) return -1;
    stream_ = z.release();
  } else if (inflateReset(stream_) != Z_OK) {
    return -1;
  }
  // The restored length is stored nowhere, so the output grows as the stream demands. A
  // destination takes at most 2^32 - 1 elements in one append; a stream that restores to more
  // cannot be delivered, and growing further would only use up memory.
  constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
  const auto grow = [this](std::size_t produced, std::size_t wanted) {
    auto bigger = std::make_unique_for_overwrite<unsigned char[]>(wanted);
    if (produced) std::memcpy(bigger.get(), out_.get(), produced);
    out_ = std::move(bigger);
    capacity_ = wanted;
  };
  if (const std::size_t first = std::max<std::size_t>(stored_size * 4, 1024); capacity_ < first) grow(0, first);

  z_stream& z = *stream_;
  std::size_t produced = 0;
  std::size_t consumed = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (produced == capacity_) {
      if (produced > most) break;
      grow(produced, std::min(capacity_ * 2, most + 1));
    }
    const std::size_t in_chunk = std::min<std::size_t>(stored_size - consumed, std::numeric_limits<uInt>::max());
    const std::size_t out_chunk = std::min<std::size_t>(capacity_ - produced, std::numeric_limits<uInt>::max());
    z.next_in = const_cast<unsigned char*>(stored + consumed);
    z.avail_in = static_cast<uInt>(in_chunk);
    z.next_out = out_.get() + produced;
    z.avail_out = static_cast<uInt>(out_chunk);
    status = inflate(&z, Z_NO_FLUSH);
    consumed += in_chunk - z.avail_in;
    produced += out_chunk - z.avail_out;
    // Out of input before the stream's end: the stream is cut short.
    if (status == Z_BUF_ERROR && z.avail_out != 0) break;
    if (status == Z_BUF_ERROR) status = Z_OK;
  }

  std::int64_t result = -1;
  if (status == Z_STREAM_END && produced <= most) {
    if (unsigned char* room = dst.append(static_cast<std::uint32_t>(produced)))
      std::memcpy(room, out_.get(), produced);
    result = static_cast<std::int64_t>(produced);
  }
  // A buffer grown for one large entry is not kept for the owner's whole life.
  if (capacity_ > (std::size_t{16} << 20)) {
    out_.reset();
    capacity_ = 0;
  }
  return result;
}
