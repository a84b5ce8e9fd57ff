#include "package/zlib_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "package/adler32.h"

namespace kvpak::detail {

std::int64_t deflate_whole(z_stream& z, const unsigned char* data, std::uint64_t n, unsigned char* out,
                           std::uint64_t room) {
  constexpr std::uint64_t most = std::numeric_limits<uInt>::max();
  z.next_in = const_cast<unsigned char*>(data);
  z.next_out = out;
  z.avail_in = z.avail_out = 0;
  std::uint64_t in_left = n, out_left = room;
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.avail_out == 0) {
      z.avail_out = static_cast<uInt>(std::min(out_left, most));
      out_left -= z.avail_out;
    }
    if (z.avail_in == 0) {
      z.avail_in = static_cast<uInt>(std::min(in_left, most));
      in_left -= z.avail_in;
    }
    status = deflate(&z, in_left ? Z_NO_FLUSH : Z_FINISH);
  }
  if (status != Z_STREAM_END) return -1;
  return static_cast<std::int64_t>(room - out_left - z.avail_out);
}

deflater::~deflater() {
  if (!stream_) return;
  deflateEnd(stream_);
  delete stream_;
}

std::int64_t deflater::compress(const unsigned char* data, std::size_t n, unsigned char* out) {
  // The stream is made as compress2 makes it, in three parts: zlib makes the deflate data alone
  // (the same bytes it makes inside its own wrapper), and the header of the default level and the
  // checksum are put around them here, the checksum over the whole source at once (adler32.h).
  if (!stream_) {
    auto z = std::make_unique<z_stream>();
    if (deflateInit2(z.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
    stream_ = z.release();
  } else if (deflateReset(stream_) != Z_OK) {
    return -1;
  }
  constexpr unsigned char header[2] = {0x78, 0x9C};  // a 32 KiB window, the default level
  constexpr std::size_t trailer = 4;
  std::memcpy(out, header, sizeof header);

  // The bound is taken in 64 bits: zlib's uLong is 32 bits on Windows.
  const std::uint64_t room = bound(n) - sizeof header - trailer;
  z_stream& z = *stream_;
  const std::int64_t made = deflate_whole(z, data, n, out + sizeof header, room);
  if (made < 0) return -1;
  const std::uint64_t length = sizeof header + static_cast<std::uint64_t>(made) + trailer;
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return -1;
  const std::uint32_t sum = adler32(1, data, n);
  unsigned char* end = out + length - trailer;
  end[0] = static_cast<unsigned char>(sum >> 24);
  end[1] = static_cast<unsigned char>(sum >> 16);
  end[2] = static_cast<unsigned char>(sum >> 8);
  end[3] = static_cast<unsigned char>(sum);
  return static_cast<std::int64_t>(length);
}

}  // namespace kvpak::detail
