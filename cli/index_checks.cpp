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
    case outcome::later_entry:
      return "a later entry, '" + display(index.entries()[*found.instead].exact_name) +
             "', has the same name ignoring case, and readers find that one";
    case outcome::not_found: break;
  }
  return "readers find no entry by its name";
}

std::vector<std::optional<std::string>> unreadable_reasons(const kvpak::package_index& index) {
  const auto& entries = index.entries();
  std::vector<std::optional<std::string>> why(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const kvpak::entry& e = entries[i];
    if ((why[i] = lookup_failure(index, i))) continue;
    if (e.offset == 0 && e.stored_size == 0) {
      why[i] = "it has no stored bytes: its file could not be read when the package was made";
    } else if (e.offset < index.data_offset()) {
      why[i] = "its bytes would begin inside the index";
    } else if (!index.in_data_area(e)) {
      why[i] = "its bytes reach past the end of the file";
    }
  }
  return why;
}

}  // namespace cli
