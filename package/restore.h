// Restoring pak2 entries, each one zlib stream: the one place that restores them, for readers
// (whole into memory, or piece by piece from a source with memory bounded whatever the stream
// restores to), for the calling-order interface, and for checks (does a stream restore to given
// bytes; what is wrong with a stored stream).
//
// The readers' rules: a stream followed by other bytes in its stored range reads as the stream's
// content; a stream that is damaged or cut short, or that restores to nothing, is a damaged
// entry; one that restores past 2^32 - 1 bytes is too large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kvpak/inspect.h"
#include "kvpak/source.h"
#include "package/work_buffer.h"
#include "ult/object_pool.h"

struct z_stream_s;
struct libdeflate_decompressor;

namespace kvpak::detail {

// A buffer grown for one large entry is let go past this size rather than kept for the life of
// its owner.
inline constexpr std::size_t kept_buffer_most = std::size_t{16} << 20;

// One zlib restoring state, made on first use and reset for each stream.
class inflate_state {
 public:
  inflate_state() = default;
  inflate_state(const inflate_state&) = delete;
  inflate_state& operator=(const inflate_state&) = delete;
  ~inflate_state();

  // Ready for a new stream. Throws std::bad_alloc when zlib cannot have its memory.
  z_stream_s& fresh();
  // The state fresh() last readied.
  z_stream_s& current() { return *stream_; }

 private:
  z_stream_s* stream_ = nullptr;
};

// libdeflate's restoring state where the library is built with it, made on first use; without
// libdeflate there is none and zlib restores everything.
class whole_inflate_state {
 public:
  whole_inflate_state() = default;
  whole_inflate_state(const whole_inflate_state&) = delete;
  whole_inflate_state& operator=(const whole_inflate_state&) = delete;
  ~whole_inflate_state();

  // Null without libdeflate. Throws std::bad_alloc when libdeflate cannot have its memory.
  libdeflate_decompressor* get();

 private:
  libdeflate_decompressor* state_ = nullptr;
};

// What restoring whole entries keeps from one entry to the next: a zlib state, the buffer an
// entry's stored bytes are read into and the one its stream is restored into, so that reading
// many small entries costs no allocation. Serves one call at a time.
struct restore_scratch {
  inflate_state inflate;
  whole_inflate_state whole;
  work_buffer stored;
  work_buffer out;

  // Room for `size` stored bytes; what it held before is not kept.
  unsigned char* stored_room(std::size_t size) { return stored.room(size); }
  // Lets go of a buffer grown for one large entry.
  void trim();
};

// A scratch borrowed from those every package shares, so that reading many entries, on any
// thread, costs no allocation for each; given back when the loan ends, without any buffer grown
// past kept_buffer_most for one large entry.
class scratch_loan {
 public:
  scratch_loan();
  scratch_loan(const scratch_loan&) = delete;
  scratch_loan& operator=(const scratch_loan&) = delete;
  ~scratch_loan() { loan_->trim(); }

  restore_scratch& operator*() const { return *loan_; }
  restore_scratch* operator->() const { return &*loan_; }

 private:
  ult::object_pool<restore_scratch>::loan loan_;
};

// Restores the whole stream at the start of `stored` into scratch.out, whatever its ratio, and
// returns the restored length (0 for a stream that restores to nothing). Bytes after the
// stream's end are ignored. Throws kvpak::error (entry_damaged, too_large).
std::size_t restore_stream(restore_scratch& scratch, const unsigned char* stored, std::size_t size);

// The same copied out at its exact length, by the readers' rules: a stream that restores to
// nothing is a damaged entry.
std::vector<std::byte> restore_whole(restore_scratch& scratch, const unsigned char* stored, std::size_t size);

// Restores the whole stream in `stored`, which an earlier count_restored() found to restore to
// `restored_size` bytes, with one call straight into the vector returned: libdeflate where the
// library has it, else zlib. Should the stream not restore to that size after all, it is
// restored as restore_whole() restores it, whose verdict stands. Throws as restore_whole().
std::vector<std::byte> restore_exact(restore_scratch& scratch, const unsigned char* stored, std::size_t size,
                                     std::uint64_t restored_size);

// Which restore a bounded whole restore uses: the fastest the library has (libdeflate where it
// is built with it, with zlib's verdict on every stream it refuses), or zlib alone.
enum class whole_restorer { fastest, zlib };

// Restores the whole stream in `stored` into scratch.out when it restores to at most `at_most`
// bytes, and returns the restored length; nothing, without restoring the rest, when it restores
// to more. By the readers' rules (restore_whole) within the bound: throws kvpak::error for a
// stream that is damaged or cut short before the bound is passed, or that restores to nothing;
// for one that restores past 2^32 - 1 bytes when `at_most` allows that many.
std::optional<std::size_t> restore_bounded(restore_scratch& scratch, const unsigned char* stored, std::size_t size,
                                           std::size_t at_most, whole_restorer by = whole_restorer::fastest);

// The number of bytes the stream in `stored` restores to, keeping none of them: a stream of
// stored blocks alone is counted where it lies, its checksum checked; any other by the fastest
// restore into the scratch's output buffer, or zlib's into a piece at a time for a stream that
// restores to more than that buffer may hold. Accepts and refuses exactly the streams that
// restore_whole() does, and throws as it does.
std::uint64_t count_restored(restore_scratch& scratch, const unsigned char* stored, std::size_t size);

// Restores the stream stored at [offset, offset + size) of a source as it is read.
class stream_restorer {
 public:
  stream_restorer(const source& from, std::uint32_t offset, std::uint32_t size);

  // Copies up to `n` restored bytes to `out`; 0 only at the end. Throws kvpak::error.
  std::size_t read(unsigned char* out, std::size_t n);
  // Back to the stream's start.
  void restart();
  // Restored bytes handed out so far; whether the stream's end has been reached.
  std::uint64_t produced() const { return produced_; }
  bool finished() const { return finished_; }

 private:
  static constexpr std::size_t input_size = 1 << 16;

  const source& from_;
  std::uint32_t offset_, size_;
  inflate_state state_;
  std::unique_ptr<unsigned char[]> input_;
  std::uint32_t fed_ = 0;  // stored bytes handed to zlib so far
  std::uint64_t produced_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

// Whether a stored stream is one complete zlib stream, with nothing after it and a right
// checksum, that restores to exactly given bytes: restored a piece at a time by zlib and
// compared as it comes, so the check stops at the first difference and holds no copy of the
// content. Serves one thread at a time.
class zlib_content_check {
 public:
  bool restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                   std::size_t size);

 private:
  inflate_state state_;
  std::unique_ptr<unsigned char[]> out_;
  std::size_t capacity_ = 0;
};

// The same answer, faster: a stream of stored blocks alone (bytes that do not compress) is
// compared where it lies, without restoring it; any other, where libdeflate is available, is
// restored whole given the length to expect, its Adler-32 checked, in about 60% of the time
// zlib's inflate takes. Content
// of more than kept_buffer_most bytes is compared by zlib a piece at a time, so that its bytes
// are not held twice; so is everything where libdeflate is not available (the Windows build).
class content_check {
 public:
  content_check();
  content_check(const content_check&) = delete;
  content_check& operator=(const content_check&) = delete;
  ~content_check();

  bool restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                   std::size_t size);

 private:
  libdeflate_decompressor* state_ = nullptr;  // null where libdeflate is not available
  work_buffer out_;  // each new one costs its pages' faults
  zlib_content_check pieces_;
};

// What checking stored streams keeps from one stream to the next. Serves one thread at a time.
struct stream_check_buffers {
  inflate_state state;
  std::vector<unsigned char> in = std::vector<unsigned char>(1 << 16);
  std::vector<unsigned char> out = std::vector<unsigned char>(1 << 16);
};

// Restores the stream stored at [offset, offset + size) of `from` a piece at a time, counting
// what comes out, and says what it is. Throws std::bad_alloc.
stream_check check_stored_stream(const source& from, std::uint64_t offset, std::uint32_t size,
                                 stream_check_buffers& buffers);

}  // namespace kvpak::detail
