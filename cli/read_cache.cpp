#include "cli/read_cache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/win32.h"

namespace cli {
namespace {

// Positioned readers kept for entries too large for the cache: one per file being read, for
// as many files as are likely read at once.
constexpr std::size_t positioned_kept = 8;

// Restored bytes are held in pieces: no piece is ever copied into a larger one, so what an
// entry holds is what it restored (the last piece trimmed to fit). Pieces grow from the first
// up to the largest, so that small entries take little and large ones few pieces.
constexpr std::size_t first_piece = 64 << 10, largest_piece = 1 << 20;

// Pieces are whole pages of their own, given back to the system when they go: what the
// budget counts is what the process holds, with no heap keeping freed pieces for later.
constexpr std::size_t page = 4096;
// Entries of a known size up to this are restored in one call into a buffer of that size, the
// fastest restore; larger ones a piece at a time, whose pages go back as soon as they go. (An
// entry restored whole may leave its buffer with the heap when it goes, when small.)
constexpr std::size_t whole_bound = 16 << 20;
std::size_t in_pages(std::size_t n) { return (n + page - 1) / page * page; }

struct pages_deleter {
  void operator()(std::byte* p) const { platform::VirtualFree(p, 0, MEM_RELEASE); }
};
using pages = std::unique_ptr<std::byte[], pages_deleter>;

pages allocate_pages(std::size_t n) {
  auto* p = static_cast<std::byte*>(platform::VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!p) throw std::bad_alloc();
  return pages(p);
}

// Reads until `size` bytes are in or the file ends.
std::size_t fill(kvpak::file_reader& reader, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t n = reader.read(static_cast<std::byte*>(buffer) + done, size - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

class read_cache::budget {
 public:
  explicit budget(std::uint64_t limit) : limit_(limit) {}
  bool take(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void give(std::size_t n) {
    std::lock_guard lock(mutex_);
    used_ -= n;
  }

 private:
  std::mutex mutex_;
  const std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

class read_cache::restored {
 public:
  explicit restored(std::shared_ptr<budget> b) : budget_(std::move(b)) {}
  ~restored() { budget_->give(held_); }
  restored(const restored&) = delete;
  restored& operator=(const restored&) = delete;

  // Room for `n` more bytes at the end, when the budget has it; null otherwise.
  std::byte* room(std::size_t n) {
    const std::size_t taken = in_pages(n);
    if (!budget_->take(taken)) return nullptr;
    held_ += taken;
    try {
      pieces_.push_back({allocate_pages(taken), taken, 0});
    } catch (...) {
      held_ -= taken;
      budget_->give(taken);
      throw;
    }
    return pieces_.back().data.get();
  }
  // `n` bytes were put in the last room.
  void filled(std::size_t n) {
    pieces_.back().used = n;
    size_ += n;
  }
  // Gives back the pages of the last piece beyond what it was filled with.
  void trim() {
    if (pieces_.empty() || in_pages(pieces_.back().used) == pieces_.back().capacity) return;
    piece& last = pieces_.back();
    const std::size_t fitted_size = in_pages(last.used);
    const std::size_t unused = last.capacity - fitted_size;
    if (last.used == 0) {
      pieces_.pop_back();
    } else {
      // The copy lies beside the piece for a moment: at most a piece per thread beyond the budget.
      pages fitted = allocate_pages(fitted_size);
      std::memcpy(fitted.get(), last.data.get(), last.used);
      last.data = std::move(fitted);
      last.capacity = fitted_size;
    }
    held_ -= unused;
    budget_->give(unused);
  }

  // Takes room for an entry of `n` bytes restored whole, when the budget has it.
  bool reserve(std::size_t n) {
    const std::size_t taken = in_pages(n);
    if (!budget_->take(taken)) return false;
    held_ += taken;
    return true;
  }
  // The entry's bytes, restored whole into room reserved for them.
  void hold(std::vector<std::byte> bytes) {
    whole_ = std::move(bytes);
    size_ = whole_.size();
  }

  std::uint64_t size() const { return size_; }
  // The bytes of an entry restored whole.
  std::span<const std::byte> whole() const { return whole_; }

  std::size_t copy_out(void* buffer, std::size_t size, std::uint64_t at) const {
    if (pieces_.empty()) {
      if (at >= whole_.size()) return 0;
      const std::size_t n = std::min<std::size_t>(size, whole_.size() - static_cast<std::size_t>(at));
      std::memcpy(buffer, whole_.data() + at, n);
      return n;
    }
    std::size_t done = 0;
    std::uint64_t start = 0;  // of the piece in the entry
    for (const piece& p : pieces_) {
      if (done == size) break;
      if (at < start + p.used) {
        const auto from = static_cast<std::size_t>(at - start);
        const std::size_t n = std::min(size - done, p.used - from);
        std::memcpy(static_cast<std::byte*>(buffer) + done, p.data.get() + from, n);
        done += n;
        at += n;
      }
      start += p.used;
    }
    return done;
  }

 private:
  struct piece {
    pages data;
    std::size_t capacity;
    std::size_t used;
  };
  std::shared_ptr<budget> budget_;
  std::vector<piece> pieces_;  // restored a piece at a time
  std::vector<std::byte> whole_;  // or restored whole
  std::uint64_t size_ = 0;
  std::uint64_t held_ = 0;  // taken from the budget
};

read_cache::read_cache(const kvpak::file_system& fs, std::uint64_t limit)
    : fs_(fs), limit_(limit), budget_(std::make_shared<budget>(limit)) {}

std::uint64_t read_cache::size(const std::string& path) {
  const auto status = fs_.stat(path);
  if (!status || status->folder) throw kvpak::error(kvpak::make_error_code(kvpak::errc::not_found), path);
  if (status->size) return *status->size;
  if (const auto held = find(path)) return held->size();
  kvpak::file_reader reader = fs_.open(path);
  if (const auto restored = restore(path, std::move(reader))) return restored->size();
  return fs_.stat(path).value().size.value();  // learnt by the file system on the way
}

std::size_t read_cache::read(const std::string& path, void* buffer, std::size_t size, std::uint64_t at) {
  if (const auto held = find(path)) return held->copy_out(buffer, size, at);
  kvpak::file_reader reader = fs_.open(path);
  if (reader.seekable()) {
    reader.seek(at);
    return fill(reader, buffer, size);
  }
  if (reader.size() && *reader.size() <= whole_bound && *reader.size() <= limit_) {
    if (const auto restored = restore_whole(path, static_cast<std::size_t>(*reader.size())))
      return keep(path, restored)->copy_out(buffer, size, at);
  } else if (!reader.size() || *reader.size() <= limit_) {
    if (const auto restored = restore(path, std::move(reader))) return restored->copy_out(buffer, size, at);
  }
  return read_on(path, buffer, size, at);
}

read_cache::bytes read_cache::find(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = where_.find(path);
  if (it == where_.end()) return nullptr;
  held_.splice(held_.begin(), held_, it->second);
  return it->second->second;
}

bool read_cache::make_room(std::size_t size) {
  for (;;) {
    if (budget_->take(size)) {
      budget_->give(size);
      return true;
    }
    // Dropped here, the bytes go back to the budget once no request copies from them.
    bytes dropped;
    std::lock_guard lock(mutex_);
    if (held_.empty()) return false;
    dropped = std::move(held_.back().second);
    where_.erase(held_.back().first);
    held_.pop_back();
  }
}

read_cache::bytes read_cache::keep(const std::string& path, bytes kept) {
  std::lock_guard lock(mutex_);
  if (where_.count(path)) return kept;
  held_.emplace_front(path, kept);
  where_[path] = held_.begin();
  return kept;
}

read_cache::bytes read_cache::restore_whole(const std::string& path, std::size_t size) {
  auto kept = std::make_shared<restored>(budget_);
  if (!kept->reserve(size) && !(make_room(in_pages(size)) && kept->reserve(size))) return nullptr;
  kept->hold(fs_.read(path));
  return kept;
}

bool read_cache::lend(const std::string& path, std::size_t size,
                      const std::function<void(std::span<const std::byte>)>& use) {
  if (size > limit_) return false;
  const auto restored = restore_whole(path, size);
  if (!restored) return false;
  use(restored->whole());
  return true;
}

read_cache::bytes read_cache::restore(const std::string& path, kvpak::file_reader reader) {
  const auto known = reader.size();  // restored before
  auto kept = std::make_shared<restored>(budget_);
  for (std::size_t step = first_piece;; step = std::min(step * 2, largest_piece)) {
    const std::size_t want =
        known ? static_cast<std::size_t>(std::min<std::uint64_t>(largest_piece, *known - kept->size())) : step;
    if (known && want == 0) break;
    std::byte* room = kept->room(want);
    if (!room && make_room(want)) room = kept->room(want);
    if (!room) {
      // No room for it: read on to the end only to learn its size, in a small piece at a time.
      kept.reset();
      std::byte scrap[64 << 10];
      while (reader.read(scrap, sizeof scrap) > 0) {
      }
      return nullptr;
    }
    const std::size_t n = fill(reader, room, want);
    kept->filled(n);
    if (n < want) break;
  }
  kept->trim();
  return keep(path, std::move(kept));
}

std::size_t read_cache::read_on(const std::string& path, void* buffer, std::size_t size, std::uint64_t at) {
  std::optional<kvpak::file_reader> reader;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(positioned_.begin(), positioned_.end(),
                                 [&](const auto& p) { return p.first == path && p.second.tell() <= at; });
    if (it != positioned_.end()) {
      reader.emplace(std::move(it->second));
      positioned_.erase(it);
    }
  }
  if (!reader) reader.emplace(fs_.open(path));
  // Restore and drop what lies between; a restore cannot go back, a new reader starts again.
  std::byte scrap[64 << 10];
  while (reader->tell() < at) {
    const std::size_t n = reader->read(scrap, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scrap, at - reader->tell())));
    if (n == 0) return 0;
  }
  const std::size_t n = fill(*reader, buffer, size);
  std::lock_guard lock(mutex_);
  positioned_.emplace_front(path, std::move(*reader));
  if (positioned_.size() > positioned_kept) positioned_.pop_back();
  return n;
}

}  // namespace cli
