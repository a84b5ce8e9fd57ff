// Reading a package's index from a source, through the one index parser (entry_table), with
// the reasons a reader refuses a package in words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kvpak/entry.h"
#include "kvpak/inspect.h"
#include "kvpak/source.h"
#include "package/entry_table.h"

namespace kvpak::detail {

using any_table = std::variant<entry_table<plain_entry>, entry_table<hashed_entry>>;

struct parsed_index {
  kvpak::format format = kvpak::format::pak0;
  any_table table;
  std::uint64_t data_offset = 0;  // the first byte after the index
  std::uint64_t file_size = 0;
};

// Reads the magic and the index, without checking that the entries fit the file. Throws
// kvpak::error: errc::not_a_package, or errc::refused with what the index lacks in what().
parsed_index parse_index(const source& from);
// The same for a package of a known format whose index begins at `index_start` (a package
// behind other bytes of its file, whose magic its caller has read).
parsed_index parse_index(const source& from, kvpak::format format, std::uint64_t index_start);

// The public records of a parsed table, in index order.
std::vector<entry> records_of(const any_table& table);

// The index of a package as it is, for tools that inspect packages readers refuse (or the head
// of one being written): the same parse, with the records, and no check of where they lie.
struct inspected_index {
  kvpak::format format = kvpak::format::pak0;
  std::vector<entry> entries;
  std::uint64_t data_offset = 0;
  std::uint64_t file_size = 0;
};
inspected_index inspect_index(const source& from);

// Why readers refuse an index that parsed, as far as where its entries lie goes; nothing when
// they accept it.
std::optional<refusal> check_layout(std::size_t count, std::uint32_t first_offset, std::uint32_t last_offset,
                                    std::uint32_t last_size, std::uint64_t index_end, std::uint64_t file_size);

template <class Entry>
std::optional<refusal> check_layout(const std::vector<Entry>& entries, std::uint64_t index_end,
                                    std::uint64_t file_size) {
  if (entries.empty()) return check_layout(0, 0, 0, 0, index_end, file_size);
  return check_layout(entries.size(), entries.front().offset, entries.back().offset, entries.back().size, index_end,
                      file_size);
}

// The same for a parsed index, against the file it was read from.
std::optional<refusal> check_layout(const parsed_index& index);
class stored_index;
std::optional<refusal> check_layout(const stored_index& index);

}  // namespace kvpak::detail
