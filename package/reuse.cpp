#include "package/reuse.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <optional>
#include <variant>

#include "kvpak/inspect.h"

#include "package/reporting.h"
#include "platform/large_buffer.h"

namespace kvpak::detail {

namespace {

// Entries are read in pieces of up to this many bytes (a huge page where the system has them);
// an entry of more than half of it is read on its own.
constexpr std::size_t piece_bytes = std::size_t{2} << 20;
constexpr std::size_t alone_above = piece_bytes / 2;
// Pieces kept for the threads that ask next: they take entries in index order, so the pieces
// they need lie close together.
constexpr std::size_t pieces_kept = 8;
// Pieces read before they are asked for, beyond the one asked for last.
constexpr std::uint32_t pieces_ahead = 3;
// Entries waiting to be written hold the pieces their bytes lie in. Past this many pieces held,
// an entry's bytes are copied out instead, so that entries taken in another order than the old
// package's cannot hold a piece each.
constexpr std::size_t pieces_held_most = 32;
// Buffers kept for pieces to come: as many as may be in use at once, so that once the build is
// under way every piece is read into a buffer that has been filled before.
constexpr std::size_t free_buffers_most = pieces_kept + pieces_held_most;

}  // namespace

reuse_source::reuse_source(const std::filesystem::path& old, kvpak::format format, bool any_level)
    : any_level_(any_level) {
  // Its index is read while the build lists its own and reads the first sources: on a package
  // of many entries that takes as long as a tenth of the whole repack.
  opening_ = std::jthread([this, old, format] {
    try {
      open(old, format);
    } catch (...) {
      failure_ = std::current_exception();
    }
  });
}

void reuse_source::wait() {
  std::call_once(opened_, [&] {
    opening_.join();
    if (failure_) std::rethrow_exception(failure_);
  });
}

const std::string& reuse_source::refusal() {
  wait();
  return refusal_;
}

void reuse_source::open(const std::filesystem::path& old, kvpak::format format) {
  std::error_code ec;
  std::string why;
  auto file = std::make_unique<file_source>(old, ec, why);
  if (ec) {
    refusal_ = "cannot be opened for reading";
    return;
  }
  std::optional<parsed_index> index;
  try {
    index = parse_index(*file);
  } catch (const error& e) {
    const std::string words = words_of(e);
    if (e.code() == errc::not_a_package)
      refusal_ = "is not a package (" + words + ")";
    else if (e.code() == errc::refused)
      refusal_ = "is a damaged package: " + words;
    else
      refusal_ = "cannot be read: " + words;
    return;
  } catch (const std::bad_alloc&) {
    refusal_ = "cannot be checked: out of memory";
    return;
  }
  if (index->format != format) {
    refusal_ = std::string("is a ") + kvpak::format_name(index->format) + " package, not " + kvpak::format_name(format);
    return;
  }
  file_ = std::move(file);
  index_ = std::move(*index);
  used_.assign(std::visit([](const auto& t) { return t.entries().size(); }, index_.table), 0);
  lay_out_pieces();
  started_.assign(pieces_.size(), 0);

  // Our own streams begin with the header of the default level.
  unsigned char one = 0, stream[64];
  uLongf length = sizeof stream;
  if (compress2(stream, &length, &one, 1, Z_DEFAULT_COMPRESSION) == Z_OK) std::memcpy(zlib_head_, stream, 2);
}

void reuse_source::lay_out_pieces() {
  std::visit(
      [&](const auto& t) {
        const auto& entries = t.entries();
        piece_of_.assign(entries.size(), no_piece);
        // Neighbours in the file, whatever the order of the index.
        std::vector<std::uint32_t> by_offset(entries.size());
        std::iota(by_offset.begin(), by_offset.end(), 0u);
        std::stable_sort(by_offset.begin(), by_offset.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return entries[a].offset < entries[b].offset; });
        std::uint64_t start = 0, end = 0;
        for (const std::uint32_t i : by_offset) {
          const auto& e = entries[i];
          if (e.offset == 0 || e.size == 0 || e.size > alone_above) continue;
          const std::uint64_t e_end = std::uint64_t{e.offset} + e.size;
          if (pieces_.empty() || std::max(end, e_end) - start > piece_bytes) {
            start = e.offset;
            end = e_end;
            pieces_.push_back({start, 0});
          }
          end = std::max(end, e_end);
          pieces_.back().second = static_cast<std::size_t>(end - start);
          piece_of_[i] = static_cast<std::uint32_t>(pieces_.size() - 1);
        }
      },
      index_.table);
}

reuse_source::piece_buffers::buffer reuse_source::piece_buffers::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer taken = std::move(free_.back());
      free_.pop_back();
      return taken;
    }
  }
  return platform::make_large_buffer(piece_bytes);
}

void reuse_source::piece_buffers::give_back(buffer taken) {
  std::lock_guard lock(mutex_);
  if (free_.size() < free_buffers_most) free_.push_back(std::move(taken));
}

std::shared_ptr<reuse_source::piece> reuse_source::cached(std::uint32_t k) {
  const auto found = std::find_if(loaded_.begin(), loaded_.end(), [&](const auto& l) { return l.first == k; });
  if (found != loaded_.end()) {
    std::rotate(found, found + 1, loaded_.end());
    return loaded_.back().second;
  }
  auto p = std::make_shared<piece>(piece_buffers_);
  p->start = pieces_[k].first;
  p->length = pieces_[k].second;
  if (loaded_.size() == pieces_kept) loaded_.erase(loaded_.begin());
  loaded_.emplace_back(k, p);
  started_[k] = 1;
  return p;
}

void reuse_source::load(piece& p) {
  // The first thread to ask reads it; the others wait for that rather than read it again.
  std::call_once(p.loaded, [&] {
    // A fresh buffer is mapped here rather than where the piece is put in the cache: mapping
    // waits for the process's other page faults, and the cache's lock would make every thread
    // that asks for a piece wait too.
    p.bytes = p.buffers->take();
    try {
      p.size = file_->read_at(p.start, p.bytes.get(), p.length);
    } catch (const kvpak::error&) {
      p.size = 0;  // an unreadable old package only means that its files are compressed again
    }
  });
}

std::shared_ptr<reuse_source::piece> reuse_source::piece_at(std::uint32_t k) {
  std::shared_ptr<piece> p, ahead;
  {
    std::lock_guard lock(pieces_mutex_);
    p = cached(k);
    // The threads take neighbouring entries, which lie in the same pieces: were each piece read
    // only when first asked for, all of them would wait for that one read. So each thread that
    // asks for a piece also reads one of those that come next, if no thread has yet, before
    // anyone needs it. (Pieces once let go are read again only when asked for.)
    for (std::uint32_t next = k + 1; next <= k + pieces_ahead && next < pieces_.size(); ++next)
      if (!started_[next]) {
        ahead = cached(next);
        break;
      }
  }
  load(*p);
  if (ahead) load(*ahead);
  return p;
}

bool reuse_source::stored_bytes(const std::u16string& name, std::span<const unsigned char> source,
                                kvpak::stored_bytes& out) {
  if (source.empty()) return false;
  wait();
  if (!file_) return false;
  struct {
    std::uint32_t i, offset, stored_size;
  } old{};
  const bool found = std::visit(
      [&](const auto& t) {
        old.i = t.find(name.c_str());
        if (old.i == no_entry) return false;
        old.offset = t.entries()[old.i].offset;
        old.stored_size = t.entries()[old.i].size;
        return true;
      },
      index_.table);
  // An empty file has no stored bytes to take over.
  if (!found || old.stored_size == 0 || old.offset == 0) return false;
  const bool compressed = index_.format == kvpak::format::pak2;
  if (!compressed && source.size() != old.stored_size) return false;

  const unsigned char* stored = nullptr;
  std::shared_ptr<piece> held;
  if (const std::uint32_t k = piece_of_[old.i]; k != no_piece) {
    held = piece_at(k);
    const std::uint64_t at = old.offset - held->start;
    if (at + old.stored_size > held->size) return false;
    stored = held->bytes.get() + at;
  } else {
    // A large entry is read on its own, straight into the buffer that the builder writes from.
    unsigned char* room = out.room(old.stored_size);
    try {
      if (file_->read_at(old.offset, room, old.stored_size) != old.stored_size) return false;
    } catch (const kvpak::error&) {
      return false;
    }
    stored = room;
  }
  const bool same = compressed ? old.stored_size > 2 && (any_level_ || std::equal(zlib_head_, zlib_head_ + 2, stored)) &&
                                     checks_.borrow()->restores_to(stored, old.stored_size, source.data(),
                                                                      source.size())
                               : std::memcmp(stored, source.data(), source.size()) == 0;
  if (!same) return false;
  if (held && piece_buffers_->held <= pieces_held_most)
    out.share(std::move(held), stored, old.stored_size);
  else if (held)
    std::memcpy(out.room(old.stored_size), stored, old.stored_size);
  out.size = old.stored_size;
  used_[old.i] = 1;
  return true;
}

std::size_t reuse_source::reused() {
  wait();
  return static_cast<std::size_t>(std::count(used_.begin(), used_.end(), 1));
}

void reuse_source::close() {
  wait();
  file_.reset();
  loaded_.clear();
}

}  // namespace kvpak::detail
