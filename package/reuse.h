// Stored bytes taken over from an earlier package, for a build that reuses one.
//
// Packing a tree again after a few files changed compresses every file again. An entry of the
// earlier package whose name is a listed file's and whose stored bytes restore to exactly that
// file's bytes can be written as it is: restoring and comparing costs far less than
// compressing. Nothing is guessed from sizes or dates; a file is reused only when its content
// was compared with what the old entry restores to, byte for byte. Unless the new package has a
// level of its own, streams compressed at another level than ours are never taken (their header
// says so), and a stream followed by other bytes never is, so the package is the one a full build
// writes whenever the old one was written with the same zlib.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kvpak/entry.h"
#include "kvpak/inspect.h"

#include "package/index_reader.h"
#include "package/sources.h"
#include "package/stored_bytes.h"
#include "platform/large_buffer.h"
#include "ult/object_pool.h"

namespace kvpak::detail {

class reuse_source {
 public:
  // Opens the package at `old` and reads its index on a thread of its own; every call below
  // waits for that (and throws what it met besides a package it cannot use). When it cannot be
  // read as a package of `format`, nothing is reused and refusal() says why. `any_level`: a
  // stream is taken whatever level made it.
  reuse_source(const std::filesystem::path& old, kvpak::format format, bool any_level = false);

  // Why nothing is reused, in words that complete "<package>: ...", or empty.
  const std::string& refusal();

  // Puts into `out` the stored bytes of the entry named `name` (as readers look names up) and
  // says true when they restore to exactly `source`, a file's bytes; false otherwise. Safe on
  // several threads.
  bool stored_bytes(const std::u16string& name, std::span<const unsigned char> source, kvpak::stored_bytes& out);

  // How many entries were taken over.
  std::size_t reused();
  // Closes the package, which the new one may be about to replace.
  void close();

 private:
  // A run of neighbouring entries' stored bytes, read with one request when the first of them
  // is asked for: one read per entry costs a system call each, which on a tree of small files
  // is as dear as the rest of the work.
  // The buffers pieces are read into, given back when a piece is let go and handed to the next
  // one: a fresh buffer costs a page fault for every page the read fills.
  class piece_buffers {
   public:
    using buffer = platform::large_buffer;
    buffer take();
    void give_back(buffer taken);
    // Pieces in use: in the cache or held by entries waiting to be written.
    std::atomic<std::size_t> held{0};

   private:
    std::mutex mutex_;
    std::vector<buffer> free_;
  };
  struct piece {
    explicit piece(std::shared_ptr<piece_buffers> from) : buffers(std::move(from)) { ++buffers->held; }
    piece(const piece&) = delete;
    piece& operator=(const piece&) = delete;
    ~piece() {
      if (bytes) buffers->give_back(std::move(bytes));
      --buffers->held;
    }

    std::shared_ptr<piece_buffers> buffers;
    piece_buffers::buffer bytes;  // taken when it is read, outside the lock of the cache
    std::uint64_t start = 0;
    std::size_t length = 0;  // as laid out; fewer bytes may have been there to read
    std::size_t size = 0;    // the bytes read
    std::once_flag loaded;
  };
  static constexpr std::uint32_t no_piece = UINT32_MAX;

  void open(const std::filesystem::path& old, kvpak::format format);
  void wait();
  void lay_out_pieces();
  std::shared_ptr<piece> piece_at(std::uint32_t k);
  // Piece k from the cache, or a new one not yet read put there (with the lock held).
  std::shared_ptr<piece> cached(std::uint32_t k);
  void load(piece& p);

  // The package, read with positioned reads from any thread; null when nothing is reused.
  std::unique_ptr<file_source> file_;
  std::vector<std::uint32_t> piece_of_;  // per old entry; no_piece: read on its own
  std::vector<std::pair<std::uint64_t, std::size_t>> pieces_;  // where each lies
  std::vector<char> started_;  // per piece: whether it has been read (or is being read)
  std::mutex pieces_mutex_;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<piece>>> loaded_;  // most recently used last
  std::shared_ptr<piece_buffers> piece_buffers_ = std::make_shared<piece_buffers>();
  parsed_index index_;       // its entries, looked up as readers look them up
  std::vector<char> used_;   // per old entry; each is looked up by one name only
  ult::object_pool<kvpak::stream_checker> checks_; // restoring states the threads take turns with
  unsigned char zlib_head_[2] = {};  // what our streams begin with
  bool any_level_ = false;
  std::string refusal_;
  std::exception_ptr failure_;  // what reading the index met, for the first caller to rethrow
  std::once_flag opened_;
  std::jthread opening_;  // last: joined before anything it fills is destroyed
};

}  // namespace kvpak::detail
