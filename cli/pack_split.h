// kvpak pack --split SIZE: a set of packages, NAME.dat, NAME.001.dat, NAME.002.dat, ..., each
// a whole package under SIZE bytes, for trees larger than one package can hold (its positions
// end at 4 GiB). Files stay whole and in listing order; the parts' names, the set's record and
// the putting in place belong to the library (kvpak/package_set.h), which readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kvpak/inspect.h>

namespace cli {

// The most one package holds.
constexpr std::uint64_t default_split_size = kvpak::most_bytes;

// One file of a split, in listing order.
struct split_file {
  std::size_t name_units;  // the entry name's length in UTF-16 units
  std::uint64_t size;      // the source's size
};

struct split_plan {
  std::vector<std::size_t> starts;    // the first file of each part
  std::optional<std::size_t> too_big; // a file that no part of the limit can hold, when one cannot
};

// Groups `files` into consecutive parts, each filled while the part's package of `format`
// (magic, index and every file's largest stored size) stays below `limit` bytes.
split_plan plan_split(const std::vector<split_file>& files, kvpak::format format, std::uint64_t limit);

}  // namespace cli
