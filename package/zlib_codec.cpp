#include "package/zlib_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "package/adler32.h"

namespace kvpak::detail {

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

  // Fed as compress2 feeds zlib: at most 4 GiB - 1 in and out per call (zlib's uLong is 32 bits
  // on Windows, so the bound is taken in 64).
  constexpr std::uint64_t most = std::numeric_limits<uInt>::max();
  const std::uint64_t room = bound(n) - sizeof header - trailer;
  z_stream& z = *stream_;
  z.next_in = const_cast<unsigned char*>(data);
  z.next_out = out + sizeof header;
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
  const std::uint64_t length = sizeof header + (room - out_left - z.avail_out) + trailer;
  if (status != Z_STREAM_END || length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    return -1;
  const std::uint32_t sum = adler32(1, data, n);
  unsigned char* end = out + length - trailer;
  end[0] = static_cast<unsigned char>(sum >> 24);
  end[1] = static_cast<unsigned char>(sum >> 16);
  end[2] = static_cast<unsigned char>(sum >> 8);
  end[3] = static_cast<unsigned char>(sum);
  return static_cast<std::int64_t>(length);
}

inflater::~inflater() {
  if (!stream_) return;
  inflateEnd(stream_);
  delete stream_;
}

bool inflater::start() {
  if (stream_) return inflateReset(stream_) == Z_OK;
  auto z = std::make_unique<z_stream>();
  if (inflateInit(z.get()) != Z_OK) return false;
  stream_ = z.release();
  return true;
}

std::int64_t inflater::decompress_entry(const unsigned char* stored, std::size_t stored_size,
                                        ult::dst_buf<unsigned char>& dst) {
  if (!start()) return -1;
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

bool inflater::restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                           std::size_t size) {
  if (!start()) return false;
  // One piece for a small stream, and one byte more than the content so that a stream that
  // restores to more shows it in the same call; large streams in pieces of 1 MiB.
  const std::size_t piece = std::clamp<std::size_t>(size + 1, 1024, std::size_t{1} << 20);
  if (capacity_ < piece) {
    out_ = std::make_unique_for_overwrite<unsigned char[]>(piece);
    capacity_ = piece;
  }
  z_stream& z = *stream_;
  std::size_t consumed = 0, compared = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    const std::size_t in_chunk = std::min<std::size_t>(stored_size - consumed, std::numeric_limits<uInt>::max());
    z.next_in = const_cast<unsigned char*>(stored + consumed);
    z.avail_in = static_cast<uInt>(in_chunk);
    z.next_out = out_.get();
    z.avail_out = static_cast<uInt>(piece);
    // Z_FINISH: a stream that ends within the piece is restored without zlib copying it into
    // its window. Short of the end it reports Z_BUF_ERROR and goes on with the next call.
    status = inflate(&z, Z_FINISH);
    consumed += in_chunk - z.avail_in;
    const std::size_t got = piece - z.avail_out;
    if (got > size - compared || std::memcmp(out_.get(), content + compared, got) != 0) return false;
    compared += got;
    // Room left and no input left: the stream is cut short.
    if (status == Z_BUF_ERROR && (z.avail_out == 0 || consumed < stored_size)) status = Z_OK;
  }
  return status == Z_STREAM_END && consumed == stored_size && compared == size;
}

}  // namespace kvpak::detail
