// Reads of a kvpak::file_system's files at any offset, one request at a time, as kvpak mount
// gets them from the kernel: by path, with nothing open between two requests.
//
// Loose files and stored entries are read in place at the offset asked for. A compressed entry
// can only be restored from its start: it is restored once, whole, and kept in a cache that
// every request shares, the least recently used entry dropped first. An entry larger than the
// whole cache is not kept; it is read through a restoring reader that stays where the last
// request left it, so that a file read from start to end is restored once, whatever its size.
//
// The limit bounds every restored byte the cache holds, on all threads together: entries kept,
// entries being restored, and entries dropped while a request still copies from them. A
// restore takes its room from that one budget, all at once for an entry whose size is known
// (restored in one call, the fastest way), else a piece at a time; when no room is left, even
// after dropping what is kept, the entry is not kept but read through a restoring reader.
// Beyond the limit, memory is a small fixed amount per thread and per positioned reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <kvpak/file_system.h>

namespace cli {

class read_cache {
 public:
  // `limit`: the most bytes of restored entries held at once.
  read_cache(const kvpak::file_system& fs, std::uint64_t limit);

  // A file's size. The size of a compressed entry is learnt by restoring it (and kept by the
  // file system); its bytes are kept too when there is room. Throws kvpak::error.
  std::uint64_t size(const std::string& path);
  // Copies up to `size` bytes of the file from `at` to `buffer`; the count, 0 at or past the
  // end. Throws kvpak::error.
  std::size_t read(const std::string& path, void* buffer, std::size_t size, std::uint64_t at);

  // Reads a file of a known `size` whole (restores it, when compressed) for `use` alone, without
  // keeping it: its bytes count against the limit while `use` has them (dropping what is kept, if
  // need be). False, without calling `use`, when there is no room for it. Throws kvpak::error.
  bool lend(const std::string& path, std::size_t size, const std::function<void(std::span<const std::byte>)>& use);

  std::uint64_t limit() const { return limit_; }

  class budget;    // the room all restored bytes share
  class restored;  // one entry's restored bytes, counted against the budget while they live

 private:
  using bytes = std::shared_ptr<const restored>;
  using held_list = std::list<std::pair<std::string, bytes>>;

  bytes find(const std::string& path);
  // Restores a compressed entry (of a size not known, or known to fit) to its end through
  // `reader`: its bytes, kept, or null when there is no room for them (the reader is then at
  // the end, and the file system knows the size).
  bytes restore(const std::string& path, kvpak::file_reader reader);
  // Restores an entry of a known `size` in one call, not kept yet; null when there is no room.
  bytes restore_whole(const std::string& path, std::size_t size);
  // Keeps a restored entry (or the one another thread kept first); what is kept.
  bytes keep(const std::string& path, bytes kept);
  // Drops the least recently used entries until `size` bytes could be taken; whether they can.
  bool make_room(std::size_t size);
  // From a reader of the entry positioned at or before `at`, or a new one.
  std::size_t read_on(const std::string& path, void* buffer, std::size_t size, std::uint64_t at);

  const kvpak::file_system& fs_;
  const std::uint64_t limit_;
  std::shared_ptr<budget> budget_;
  std::mutex mutex_;
  held_list held_;  // most recently used first
  std::unordered_map<std::string, held_list::iterator> where_;
  // Readers of entries too large to keep, where the last read of each left them; most recent
  // first, a few at most.
  std::list<std::pair<std::string, kvpak::file_reader>> positioned_;
};

}  // namespace cli
