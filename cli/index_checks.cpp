/*
 * Puts into words why an entry cannot be had by its own name. lookup_failure() translates the
 * outcome of the index's lookup, and unreadable_reason() asks it first, then checks where the
 * stored bytes lie. Both return the first reason met, or nothing when no check fails.
 */
#include "cli/index_checks.h"

#include "cli/text.h"

namespace cli {

std::optional<std::string> lookup_failure(const kvpak::package_index& index, std::size_t i) {
  using outcome = kvpak::name_lookup::outcome;
  const kvpak::name_lookup found = index.lookup(i);
  switch (found.result) {
    case outcome::found: return std::nullopt;
    case outcome::holds_nul: return "its name holds a NUL character, so readers see only the part before it";
    case outcome::holds_slash: return "its name holds '/', which readers take for '\\', so they cannot find it by its name";
    case outcome::hash_mismatch: return "its stored hash does not match its name, so readers cannot find it";
    // Under this outcome `instead` holds the number of the entry that is found, so it is
    // dereferenced here.
    case outcome::later_entry:
      return "a later entry, '" + display(index.entries().exact_name(*found.instead)) +
             "', has the same name ignoring case, and readers find that one";
    case outcome::not_found: break;
  }
  return "readers find no entry by its name";
}

std::optional<std::string> unreadable_reason(const kvpak::package_index& index, std::size_t i) {
  if (auto why = lookup_failure(index, i)) return why;
  const kvpak::entry_list& entries = index.entries();
  const std::uint32_t offset = entries.offset(i), stored_size = entries.stored_size(i);
  // Tested before the comparison below, which would otherwise say that an entry with offset 0
  // begins inside the index.
  if (offset == 0 && stored_size == 0) return "it has no stored bytes: its file could not be read when the package was made";
  if (offset < index.data_offset()) return "its bytes would begin inside the index";
  // Where its bytes lie is all the check needs of the record.
  kvpak::entry where;
  where.offset = offset;
  where.stored_size = stored_size;
  if (!index.in_data_area(where)) return "its bytes reach past the end of the file";
  return std::nullopt;
}

}  // namespace cli
