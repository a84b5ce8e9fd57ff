// What the records of a package's index say beyond their bytes: which entries a reader cannot
// get by their names, and which names are equal ignoring case. The index itself comes from
// the library (kvpak::package, or kvpak::detail::inspect_index for packages readers refuse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kvpak/kvpak.h>

#include "package/format_magic.h"
#include "package/index_reader.h"

namespace cli {

const char* format_name(kvpak::format format);
std::optional<kvpak::format> format_from_name(std::string_view name);
const format_magic& magic_of(kvpak::format format);

// The records and where they may lie: the data area runs from data_offset to file_size.
struct index_view {
  kvpak::format format = kvpak::format::pak0;
  const std::vector<kvpak::entry>* entries = nullptr;
  std::uint64_t data_offset = 0;
  std::uint64_t file_size = 0;

  bool hashed() const { return format != kvpak::format::pak0; }
  bool compressed() const { return format == kvpak::format::pak2; }
};
index_view view_of(const kvpak::package& package);

// For each entry, why a reader asking for it by its own name would not get its bytes, in words
// that complete "<entry>: ..."; nothing for an entry that reads by name. This follows the
// library's lookup: '/' is taken for '\', names compare ignoring ASCII case and, in hashed
// formats, only entries whose stored hash equals the name's hash are candidates; of several
// candidates the reader finds the one latest in the index.
std::vector<std::optional<std::string>> unreadable_reasons(const index_view& index);

// The part of unreadable_reasons() that comes from the lookup alone: the entry's name, its
// stored hash and the other names, leaving its offset and size aside.
std::vector<std::optional<std::string>> lookup_failures(const index_view& index);

// For each entry, the index of the first earlier entry whose name is equal ignoring ASCII
// case, or nothing.
std::vector<std::optional<std::size_t>> earlier_equal_names(const index_view& index);

// The index of the package `bytes` hold as it is, for packages readers refuse too; nothing when
// it cannot be read, and then `why` says why in words that complete "<file>: ...".
std::optional<kvpak::detail::inspected_index> inspect_package(const kvpak::source& bytes, std::string& why);
// The same as the table readers look names up in.
std::optional<kvpak::detail::parsed_index> parse_package(const kvpak::source& bytes, std::string& why);

}  // namespace cli
