// Reads of a kvpak::file_system's files at any offset, one request at a time, as kvpak mount
// gets them from the kernel: by path, with nothing open between two requests.
//
// Loose files and stored entries are read in place at the offset asked for. A compressed entry
// can only be restored from its start: it is restored once, whole, and kept in a cache of
// bounded size that every request shares, the least recently used entry dropped first. An
// entry larger than the whole cache is not kept; it is read through a restoring reader that
// stays where the last request left it, so that a file read from start to end is restored
// once, whatever its size, in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <kvpak/file_system.h>

namespace cli {

class read_cache {
 public:
  // `limit`: the bytes of restored entries kept.
  read_cache(const kvpak::file_system& fs, std::uint64_t limit);

  // A file's size. The size of a compressed entry is learnt by restoring it (and kept by the
  // file system); its bytes are kept too when they fit. Throws kvpak::error.
  std::uint64_t size(const std::string& path);
  // Copies up to `size` bytes of the file from `at` to `buffer`; the count, 0 at or past the
  // end. Throws kvpak::error.
  std::size_t read(const std::string& path, void* buffer, std::size_t size, std::uint64_t at);

  std::uint64_t limit() const { return limit_; }

 private:
  using bytes = std::shared_ptr<const std::vector<std::byte>>;
  using held_list = std::list<std::pair<std::string, bytes>>;

  bytes find(const std::string& path);
  // Restores a compressed entry (of a size not known, or known to fit) to its end through
  // `reader`: its bytes, kept, or null when there are more of them than the cache holds.
  bytes restore(const std::string& path, kvpak::file_reader reader);
  // From a reader of the entry positioned at or before `at`, or a new one.
  std::size_t read_on(const std::string& path, void* buffer, std::size_t size, std::uint64_t at);

  const kvpak::file_system& fs_;
  const std::uint64_t limit_;
  std::mutex mutex_;
  std::uint64_t held_size_ = 0;
  held_list held_;  // most recently used first
  std::unordered_map<std::string, held_list::iterator> where_;
  // Readers of entries too large to keep, where the last read of each left them; most recent
  // first, a few at most.
  std::list<std::pair<std::string, kvpak::file_reader>> positioned_;
};

}  // namespace cli
