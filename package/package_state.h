// What an opened package holds, shared by its copies and its readers and never changed after
// opening but for records made on first demand: so every const call may run on any thread
// without a lock.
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
#include "package/stored_index.h"

namespace kvpak {

// Hidden: a shared libkvpak exports the package, not what it holds.
class [[gnu::visibility("hidden")]] package::state {
 public:
  state(std::shared_ptr<const source> from, detail::stored_index index);
  ~state();
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  const source& bytes() const { return *source_; }
  const std::shared_ptr<const source>& shared_bytes() const { return source_; }
  kvpak::format format() const { return index_.format(); }
  std::uint64_t size() const { return index_.file_size(); }
  std::uint64_t data_offset() const { return index_.data_offset(); }
  const detail::stored_index& index() const { return index_; }
  const entry_list& entries() const { return list_; }
  // Record `i` of entries(), made the first time it is asked for and kept; and made afresh.
  const entry& record(std::size_t i) const;
  entry copy(std::size_t i) const;

  // The index position of the entry a reader asking for `name` gets, or no_entry.
  std::uint32_t find(std::string_view name) const;
  // The same for a name in its stored form ('\' between folders), up to its first zero unit.
  std::uint32_t find_stored(std::u16string_view name) const { return index_.find(name); }
  // Whether stored bytes at `offset` lie inside the data area, as readers require.
  bool holds(std::uint32_t offset, std::uint32_t stored_size) const {
    return offset >= index_.data_offset() && std::uint64_t{offset} + stored_size <= data_end_;
  }
  bool holds(const entry& e) const { return holds(e.offset, e.stored_size); }

  // The restored size of every entry (package::restored_sizes), learnt by the first call.
  const std::vector<std::optional<std::uint64_t>>& restored_sizes() const;
  // The restored size of `e` when the sizes are learnt already and `e` is this package's
  // record; nothing otherwise. Never starts learning them.
  std::optional<std::uint64_t> known_size(const entry& e) const;

 private:
  std::shared_ptr<const source> source_;
  detail::stored_index index_;
  std::uint64_t data_end_;  // the package's size, capped where 32-bit offsets end
  entry_list list_{this};
  // Records made on first demand: each slot is set once, by whichever thread makes it first.
  mutable std::once_flag made_once_;
  mutable std::unique_ptr<std::atomic<const entry*>[]> made_;
  // Learnt once, on first demand, and never changed after.
  mutable std::once_flag sizes_once_;
  mutable std::atomic<bool> sizes_learnt_{false};
  mutable std::vector<std::optional<std::uint64_t>> sizes_;
};

}  // namespace kvpak
