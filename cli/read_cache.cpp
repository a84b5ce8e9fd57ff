#include "cli/read_cache.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace cli {
namespace {

// Positioned readers kept for entries too large for the cache: one per file being read, for
// as many files as are likely read at once.
constexpr std::size_t positioned_kept = 8;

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

std::size_t copy_out(const std::vector<std::byte>& bytes, void* buffer, std::size_t size, std::uint64_t at) {
  if (at >= bytes.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - at));
  std::memcpy(buffer, bytes.data() + at, n);
  return n;
}

}  // namespace

read_cache::read_cache(const kvpak::file_system& fs, std::uint64_t limit) : fs_(fs), limit_(limit) {}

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
  if (const auto held = find(path)) return copy_out(*held, buffer, size, at);
  kvpak::file_reader reader = fs_.open(path);
  if (reader.seekable()) {
    reader.seek(at);
    return fill(reader, buffer, size);
  }
  if (!reader.size() || *reader.size() <= limit_) {
    if (const auto restored = restore(path, std::move(reader))) return copy_out(*restored, buffer, size, at);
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

read_cache::bytes read_cache::restore(const std::string& path, kvpak::file_reader reader) {
  std::vector<std::byte> restored;
  if (const auto known = reader.size()) {  // restored before: in one step
    restored.resize(static_cast<std::size_t>(*known));
    restored.resize(fill(reader, restored.data(), restored.size()));
  } else {
    // Into room that doubles (and is not cleared first: most entries are small, the first step
    // is not), then copied once at its size.
    std::unique_ptr<std::byte[]> room;
    std::size_t capacity = 0, used = 0;
    for (std::size_t step = 64 << 10;; step = std::min<std::size_t>(step * 2, 64 << 20)) {
      if (used > limit_) {
        // More than the cache holds: read on to the end only to learn the size.
        room.reset();
        std::byte scrap[64 << 10];
        while (reader.read(scrap, sizeof scrap) > 0) {
        }
        return nullptr;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit_ + 1 - used));
      if (used + want > capacity) {
        auto larger = std::make_unique_for_overwrite<std::byte[]>(used + want);
        if (used) std::memcpy(larger.get(), room.get(), used);
        room = std::move(larger);
        capacity = used + want;
      }
      const std::size_t n = fill(reader, room.get() + used, want);
      used += n;
      if (n < want) break;
    }
    restored.assign(room.get(), room.get() + used);
  }
  auto kept = std::make_shared<const std::vector<std::byte>>(std::move(restored));
  std::lock_guard lock(mutex_);
  if (where_.count(path)) return kept;
  held_.emplace_front(path, kept);
  where_[path] = held_.begin();
  held_size_ += kept->size();
  while (held_size_ > limit_) {
    held_size_ -= held_.back().second->size();
    where_.erase(held_.back().first);
    held_.pop_back();
  }
  return kept;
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
