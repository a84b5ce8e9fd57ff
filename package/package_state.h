// What an opened package holds, shared by its copies and its readers and never changed after
// opening: so every const call may run on any thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kvpak/entry.h"
#include "kvpak/package.h"
#include "kvpak/source.h"
#include "package/index_reader.h"

namespace kvpak {

// Hidden: a shared libkvpak exports the package, not what it holds.
class [[gnu::visibility("hidden")]] package::state {
 public:
  state(std::shared_ptr<const source> from, detail::parsed_index index);

  const source& bytes() const { return *source_; }
  const std::shared_ptr<const source>& shared_bytes() const { return source_; }
  kvpak::format format() const { return format_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t data_offset() const { return data_offset_; }
  const std::vector<entry>& entries() const { return entries_; }

  // The index position of the entry a reader asking for `name` gets, or none.
  const entry* find(std::string_view name) const;
  // The same for a name in its stored form ('\' between folders), up to its first zero unit.
  const entry* find_stored(const char16_t* name) const;
  // Whether an entry's stored bytes lie inside the data area, as readers require.
  bool holds(const entry& e) const {
    return e.offset >= data_offset_ && std::uint64_t{e.offset} + e.stored_size <= data_end_;
  }

  // The restored size of every entry (package::restored_sizes), learnt by the first call.
  const std::vector<std::optional<std::uint64_t>>& restored_sizes() const;
  // The restored size of `e` when the sizes are learnt already and `e` is this package's
  // record; nothing otherwise. Never starts learning them.
  std::optional<std::uint64_t> known_size(const entry& e) const;

 private:
  std::shared_ptr<const source> source_;
  kvpak::format format_;
  std::uint64_t size_;
  std::uint64_t data_offset_;
  std::uint64_t data_end_;  // the package's size, capped where 32-bit offsets end
  detail::any_table table_;  // for lookups by name
  std::vector<entry> entries_;
  // Learnt once, on first demand, and never changed after.
  mutable std::once_flag sizes_once_;
  mutable std::atomic<bool> sizes_learnt_{false};
  mutable std::vector<std::optional<std::uint64_t>> sizes_;
};

}  // namespace kvpak
