#include "package/restore.h"

#include <zlib.h>
#if KVPAK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "kvpak/error.h"
#include "package/adler32.h"

#if KVPAK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace kvpak::detail {
namespace {

constexpr std::uint64_t most_restored = most_bytes;

[[noreturn]] void damaged(const z_stream& z) {
  throw error(errc::entry_damaged, z.msg ? std::string("its zlib stream is damaged (") + z.msg + ")"
                                         : std::string("its zlib stream is cut short"));
}

[[noreturn]] void too_large() { throw error(errc::too_large, "it restores to more than 4 GiB - 1 bytes"); }

[[noreturn]] void empty_stream() {
  throw error(errc::entry_damaged, "its stream restores to nothing, which readers take for damage");
}

// A stream that restores to more than this is counted by zlib a piece at a time, so that
// counting holds no more than this much of it.
constexpr std::size_t count_whole_most = std::size_t{16} << 20;

// Counts what zlib restores from the stream into one piece of `piece_size` bytes at a time; the
// verdict of restore_whole(), which feeds zlib the same way.
std::uint64_t count_with_zlib(restore_scratch& scratch, const unsigned char* stored, std::size_t size) {
  constexpr std::size_t piece_size = std::size_t{1} << 16;
  unsigned char* const piece = scratch.out.room(piece_size);
  z_stream& z = scratch.inflate.fresh();
  std::size_t consumed = 0;
  std::uint64_t produced = 0;
  for (;;) {
    const std::size_t in_chunk = std::min<std::size_t>(size - consumed, std::numeric_limits<uInt>::max());
    z.next_in = const_cast<unsigned char*>(stored + consumed);
    z.avail_in = static_cast<uInt>(in_chunk);
    z.next_out = piece;
    z.avail_out = static_cast<uInt>(piece_size);
    const int status = inflate(&z, Z_NO_FLUSH);
    consumed += in_chunk - z.avail_in;
    produced += piece_size - z.avail_out;
    if (produced > most_restored) too_large();
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR && z.avail_out != 0) damaged(z);  // out of input: cut short
    if (status != Z_OK && status != Z_BUF_ERROR) damaged(z);
  }
  if (produced == 0) empty_stream();
  return produced;
}

// Walks a zlib stream made of stored blocks alone (how bytes that do not compress are kept),
// handing `each` every block's bytes where they lie, in order, until `each` says no. Returns
// where the final block ends, or 0 for anything else: a header zlib's inflate would refuse
// (not deflate, a window it does not accept, a dictionary), a block of another kind, a stored
// block whose length and complement disagree, or bytes cut short. The caller checks the
// Adler-32 that follows.
template <class Each>
std::size_t walk_stored_blocks(const unsigned char* stored, std::size_t stored_size, Each&& each) {
  if (stored_size < 2 + 5 + 4) return 0;
  const unsigned cmf = stored[0], flg = stored[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) || (cmf * 256 + flg) % 31 != 0) return 0;
  std::size_t at = 2;
  for (bool last = false; !last;) {
    if (at + 5 > stored_size) return 0;
    const unsigned head = stored[at];
    if ((head & 0x06) != 0) return 0;  // not a stored block
    last = (head & 1) != 0;
    const std::size_t length = stored[at + 1] | std::size_t{stored[at + 2]} << 8;
    const std::size_t complement = stored[at + 3] | std::size_t{stored[at + 4]} << 8;
    if ((length ^ 0xFFFF) != complement) return 0;
    at += 5;
    if (length > stored_size - at || !each(stored + at, length)) return 0;
    at += length;
  }
  return at;
}

// Whether the four bytes at `at` are `sum`, most significant first, as a zlib stream ends.
bool sum_follows(const unsigned char* at, std::uint32_t sum) {
  return at[0] == (sum >> 24 & 0xFF) && at[1] == (sum >> 16 & 0xFF) && at[2] == (sum >> 8 & 0xFF) &&
         at[3] == (sum & 0xFF);
}

// Whether `stored` is a zlib stream of stored blocks alone that holds exactly `content`: the
// blocks' bytes are compared where they lie, with nothing restored. True only where zlib would
// restore the stream to exactly `content`, with nothing after it; false says nothing: the
// stream is to be restored to tell.
bool stored_blocks_hold(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                        std::size_t size) {
  std::size_t compared = 0;
  const std::size_t end = walk_stored_blocks(stored, stored_size, [&](const unsigned char* block, std::size_t length) {
    if (length > size - compared || (length && std::memcmp(block, content + compared, length) != 0)) return false;
    compared += length;
    return true;
  });
  return end && compared == size && stored_size - end == 4 && sum_follows(stored + end, adler32(1, content, size));
}

// What a stream of stored blocks alone restores to, learnt from its blocks where they lie, with
// nothing copied: most bytes that do not compress are kept so, and copying them out only to
// count them would cost as much as reading them. Bytes after the stream's end are allowed, as
// the readers allow them. 0 where the stream is not such a stream, or is one zlib would refuse
// or that restores to nothing: the stream is to be restored to tell.
std::uint64_t count_stored_blocks(const unsigned char* stored, std::size_t stored_size) {
  std::uint64_t counted = 0;
  std::uint32_t sum = 1;
  const std::size_t end = walk_stored_blocks(stored, stored_size, [&](const unsigned char* block, std::size_t length) {
    sum = adler32(sum, block, length);
    counted += length;
    return true;
  });
  if (!end || stored_size - end < 4 || !sum_follows(stored + end, sum) || counted > most_restored) return 0;
  return counted;
}

}  // namespace

#if KVPAK_HAVE_LIBDEFLATE

whole_inflate_state::~whole_inflate_state() { libdeflate_free_decompressor(state_); }

libdeflate_decompressor* whole_inflate_state::get() {
  if (!state_ && !(state_ = libdeflate_alloc_decompressor())) throw std::bad_alloc();
  return state_;
}

#else

whole_inflate_state::~whole_inflate_state() = default;
libdeflate_decompressor* whole_inflate_state::get() { return nullptr; }

#endif

inflate_state::~inflate_state() {
  if (!stream_) return;
  inflateEnd(stream_);
  delete stream_;
}

z_stream_s& inflate_state::fresh() {
  if (!stream_) {
    auto z = std::make_unique<z_stream>();
    if (inflateInit(z.get()) != Z_OK) throw std::bad_alloc();
    stream_ = z.release();
  } else if (inflateReset(stream_) != Z_OK) {
    throw std::bad_alloc();
  }
  return *stream_;
}

namespace {
ult::object_pool<restore_scratch> scratches;
}  // namespace

scratch_loan::scratch_loan() : loan_(scratches.borrow()) {}

void restore_scratch::trim() {
  if (stored.capacity() > kept_buffer_most) stored.release();
  if (out.capacity() > kept_buffer_most) out.release();
}

namespace {

// zlib's restore of the stream into scratch.out, grown as the stream demands up to one byte
// past `cap`: nothing once it has restored to more than `cap` bytes, else the restored length.
// The restored length is stored nowhere, so the buffer is the scratch's, kept between streams.
// Throws kvpak::error for a stream damaged or cut short within the bound.
std::optional<std::size_t> zlib_bounded(restore_scratch& scratch, const unsigned char* stored, std::size_t size,
                                        std::size_t cap) {
  z_stream& z = scratch.inflate.fresh();
  work_buffer& out = scratch.out;
  const std::size_t room_most = cap + 1;  // one byte more shows a stream that goes past the bound
  out.room(std::min(std::max<std::size_t>(size * 4, 1024), room_most));
  std::size_t produced = 0, consumed = 0;
  for (;;) {
    const std::size_t limit = std::min(out.capacity(), room_most);
    if (produced == limit) {
      if (limit == room_most) return std::nullopt;
      out.grow(std::min(out.capacity() * 2, room_most), produced);
      continue;
    }
    const std::size_t in_chunk = std::min<std::size_t>(size - consumed, std::numeric_limits<uInt>::max());
    const std::size_t out_chunk = std::min<std::size_t>(limit - produced, std::numeric_limits<uInt>::max());
    z.next_in = const_cast<unsigned char*>(stored + consumed);
    z.avail_in = static_cast<uInt>(in_chunk);
    z.next_out = out.get() + produced;
    z.avail_out = static_cast<uInt>(out_chunk);
    const int status = inflate(&z, Z_NO_FLUSH);
    consumed += in_chunk - z.avail_in;
    produced += out_chunk - z.avail_out;
    if (status == Z_STREAM_END) break;
    if (status == Z_BUF_ERROR && z.avail_out != 0) damaged(z);  // out of input: cut short
    if (status != Z_OK && status != Z_BUF_ERROR) damaged(z);
  }
  if (produced > cap) return std::nullopt;
  return produced;
}

}  // namespace

std::size_t restore_stream(restore_scratch& scratch, const unsigned char* stored, std::size_t size) {
  const std::optional<std::size_t> produced = zlib_bounded(scratch, stored, size, most_restored);
  if (!produced) too_large();
  return *produced;
}

std::vector<std::byte> restore_whole(restore_scratch& scratch, const unsigned char* stored, std::size_t size) {
  const std::size_t produced = restore_stream(scratch, stored, size);
  if (produced == 0) empty_stream();
  const auto* begin = reinterpret_cast<const std::byte*>(scratch.out.get());
  return std::vector<std::byte>(begin, begin + produced);
}

std::vector<std::byte> restore_exact(restore_scratch& scratch, const unsigned char* stored, std::size_t size,
                                     std::uint64_t restored_size) {
  if (restored_size == 0 || restored_size > most_restored) return restore_whole(scratch, stored, size);
  std::vector<std::byte> content(static_cast<std::size_t>(restored_size));
  auto* out = reinterpret_cast<unsigned char*>(content.data());
  bool exact = false;
#if KVPAK_HAVE_LIBDEFLATE
  // Bytes after the stream's end are allowed, as zlib's one-call restore allows them: hence
  // the count of bytes used, which makes libdeflate stop at the end instead of refusing them.
  std::size_t used = 0, restored = 0;
  exact = libdeflate_zlib_decompress_ex(scratch.whole.get(), stored, size, out, content.size(), &used, &restored) ==
              LIBDEFLATE_SUCCESS &&
          restored == content.size();
#else
  // Stored and restored sizes both fit zlib's 32-bit counts: one call with all of both.
  z_stream& z = scratch.inflate.fresh();
  z.next_in = const_cast<unsigned char*>(stored);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(content.size());
  exact = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_out == 0;
#endif
  // Another size than counted: the stream is not the one counted; zlib's whole restore decides.
  // (Returned by name, not through ?:, whose result would be a copy of it.)
  if (exact) return content;
  return restore_whole(scratch, stored, size);
}

std::optional<std::size_t> restore_bounded(restore_scratch& scratch, const unsigned char* stored, std::size_t size,
                                           std::size_t at_most, whole_restorer by) {
  // Past what readers deliver, the bound is the readers' own: a stream that restores to more is
  // too large rather than over the bound.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(at_most, most_restored));
  const auto over = [&]() -> std::optional<std::size_t> {
    if (cap < at_most) too_large();
    return std::nullopt;
  };
#if KVPAK_HAVE_LIBDEFLATE
  if (by == whole_restorer::fastest) {
    // libdeflate restores a stream only whole, so a buffer too small costs the restore: it
    // starts at four times the stored size and grows fourfold, up to a size beyond which zlib,
    // growing its buffer as it goes, is the better restore.
    // One byte past the bound shows a stream that restores to more: a buffer merely full says
    // nothing of what follows.
    const std::size_t fast_most = std::min(cap + 1, count_whole_most);
    std::size_t room = std::min(std::max<std::size_t>(size * 4, std::size_t{1} << 20), fast_most);
    for (;;) {
      scratch.out.room(std::max<std::size_t>(room, 1));
      const std::size_t out_size = std::min(scratch.out.capacity(), fast_most);
      std::size_t used = 0, restored = 0;
      const auto result =
          libdeflate_zlib_decompress_ex(scratch.whole.get(), stored, size, scratch.out.get(), out_size, &used, &restored);
      if (result == LIBDEFLATE_SUCCESS && restored > 0) return restored <= cap ? std::optional(restored) : over();
      // Refused, or restored to nothing: zlib's verdict is the one every other read gets. So
      // too past the bound: libdeflate reads missing input as zeros, so a stream cut short can
      // seem to restore to more, where zlib finds it damaged within the bound.
      if (result != LIBDEFLATE_INSUFFICIENT_SPACE || out_size >= fast_most) break;
      room = std::min(out_size * 4, fast_most);
    }
  }
#else
  (void)by;
#endif
  const std::optional<std::size_t> restored = zlib_bounded(scratch, stored, size, cap);
  if (!restored) return over();
  if (*restored == 0) empty_stream();
  return restored;
}

std::uint64_t count_restored(restore_scratch& scratch, const unsigned char* stored, std::size_t size) {
  if (const std::uint64_t counted = count_stored_blocks(stored, size)) return counted;
#if KVPAK_HAVE_LIBDEFLATE
  libdeflate_decompressor* whole = scratch.whole.get();
  // All the room the buffer has is used: a stream that fits it is restored once.
  std::size_t room = std::clamp<std::size_t>(size * 4, std::size_t{1} << 20, count_whole_most);
  for (;;) {
    unsigned char* const out = scratch.out.room(room);
    std::size_t used = 0, restored = 0;
    const auto result =
        libdeflate_zlib_decompress_ex(whole, stored, size, out, scratch.out.capacity(), &used, &restored);
    if (result == LIBDEFLATE_SUCCESS && restored > 0) return restored;
    if (result != LIBDEFLATE_INSUFFICIENT_SPACE || scratch.out.capacity() >= count_whole_most) break;
    room = std::min(scratch.out.capacity() * 4, count_whole_most);
  }
  // Too large to restore whole here, or refused: zlib counts, and its verdict is the one every
  // other read of the entry gets.
#endif
  return count_with_zlib(scratch, stored, size);
}

stream_restorer::stream_restorer(const source& from, std::uint32_t offset, std::uint32_t size)
    : from_(from), offset_(offset), size_(size) {}

void stream_restorer::restart() {
  started_ = finished_ = false;
  fed_ = 0;
  produced_ = 0;
}

std::size_t stream_restorer::read(unsigned char* out, std::size_t n) {
  if (finished_ || n == 0) return 0;
  if (!input_) input_ = std::make_unique_for_overwrite<unsigned char[]>(input_size);
  z_stream& z = started_ ? state_.current() : state_.fresh();
  if (!started_) z.avail_in = 0;  // a reset keeps whatever input was left
  started_ = true;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
  const uInt asked = z.avail_out;
  while (z.avail_out > 0) {
    if (z.avail_in == 0 && fed_ < size_) {
      const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(input_size, size_ - fed_));
      if (from_.read_at(std::uint64_t{offset_} + fed_, input_.get(), want) != want)
        throw error(errc::entry_damaged, "its stored bytes reach past the end of the package");
      fed_ += want;
      z.next_in = input_.get();
      z.avail_in = want;
    }
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      finished_ = true;
      break;
    }
    if (status == Z_BUF_ERROR && z.avail_in == 0 && fed_ == size_) damaged(z);  // cut short
    if (status != Z_OK && status != Z_BUF_ERROR) damaged(z);
  }
  const std::size_t got = asked - z.avail_out;
  produced_ += got;
  if (produced_ > most_restored) too_large();
  if (finished_ && produced_ == 0) empty_stream();
  return got;
}

bool zlib_content_check::restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                                     std::size_t size) {
  // One piece for a small stream, and one byte more than the content so that a stream that
  // restores to more shows it in the same call; large streams in pieces of 1 MiB.
  const std::size_t piece = std::clamp<std::size_t>(size + 1, 1024, std::size_t{1} << 20);
  if (capacity_ < piece) {
    out_ = std::make_unique_for_overwrite<unsigned char[]>(piece);
    capacity_ = piece;
  }
  z_stream& z = state_.fresh();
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

#if KVPAK_HAVE_LIBDEFLATE

content_check::content_check() : state_(libdeflate_alloc_decompressor()) {
  if (!state_) throw std::bad_alloc();
}

content_check::~content_check() { libdeflate_free_decompressor(state_); }

bool content_check::restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                                std::size_t size) {
  if (stored_blocks_hold(stored, stored_size, content, size)) return true;
  if (size > kept_buffer_most) return pieces_.restores_to(stored, stored_size, content, size);
  unsigned char* out = out_.room(size);
  // Room for exactly `size` bytes: a stream that restores to more fails for want of space.
  std::size_t used = 0, restored = 0;
  return libdeflate_zlib_decompress_ex(state_, stored, stored_size, out, size, &used, &restored) ==
             LIBDEFLATE_SUCCESS &&
         used == stored_size && restored == size && std::memcmp(out, content, size) == 0;
}

#else

content_check::content_check() = default;
content_check::~content_check() = default;

bool content_check::restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                                std::size_t size) {
  return stored_blocks_hold(stored, stored_size, content, size) || pieces_.restores_to(stored, stored_size, content, size);
}

#endif

stream_check check_stored_stream(const source& from, std::uint64_t offset, std::uint32_t size,
                                 stream_check_buffers& buffers) {
  using outcome = stream_check::outcome;
  stream_check found;
  z_stream& z = buffers.state.fresh();
  z.avail_in = 0;  // a reset keeps whatever input was left
  std::vector<unsigned char>& in = buffers.in;
  std::vector<unsigned char>& out = buffers.out;
  std::uint64_t fed = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    if (z.avail_in == 0 && fed < size) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.size(), size - fed));
      bool read = false;
      try {
        read = from.read_at(offset + fed, in.data(), n) == n;
      } catch (const error&) {
      }
      if (!read) {
        found.result = outcome::unreadable;
        return found;
      }
      fed += n;
      z.next_in = in.data();
      z.avail_in = n;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    result = inflate(&z, Z_NO_FLUSH);
    found.restored += out.size() - z.avail_out;
    if (found.restored > most_restored) {
      // Readers deliver at most 2^32 - 1 bytes of an entry; restoring the rest would only take time.
      found.result = outcome::too_large;
      return found;
    }
    if (result == Z_BUF_ERROR && z.avail_in == 0 && fed == size) break;  // input used up mid-stream
    if (result == Z_BUF_ERROR) result = Z_OK;                             // no progress possible yet
  }
  const std::string message = z.msg ? z.msg : "";
  if (result == Z_STREAM_END) {
    found.extra_bytes = (size - fed) + z.avail_in;
    found.result = found.extra_bytes > 0 ? outcome::extra_bytes : found.restored == 0 ? outcome::empty : outcome::complete;
  } else if (result == Z_DATA_ERROR && message == "incorrect data check") {
    found.result = outcome::bad_checksum;
  } else if (result == Z_DATA_ERROR) {
    found.result = outcome::damaged;
    found.detail = message;
  } else if (result == Z_MEM_ERROR) {
    throw std::bad_alloc();
  } else if (result == Z_NEED_DICT) {
    found.result = outcome::damaged;
    found.detail = "it asks for a preset dictionary, which packages never use";
  } else {
    found.result = outcome::cut_short;
  }
  return found;
}

}  // namespace kvpak::detail
