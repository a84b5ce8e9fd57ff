// What an opened package holds, shared by its copies and its readers and never changed after
// opening: so every const call may run on any thread without a lock.
#pragma once

#include <cstdint>
#include <memory>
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
  // Whether an entry's stored bytes lie inside the data area, as readers require.
  bool holds(const entry& e) const {
    return e.offset >= data_offset_ && std::uint64_t{e.offset} + e.stored_size <= data_end_;
  }

 private:
  std::shared_ptr<const source> source_;
  kvpak::format format_;
  std::uint64_t size_;
  std::uint64_t data_offset_;
  std::uint64_t data_end_;  // the package's size, capped where 32-bit offsets end
  detail::any_table table_;  // for lookups by name
  std::vector<entry> entries_;
};

}  // namespace kvpak
