// The restored size of every entry of a package of zlib streams, learnt in one pass on every
// core: each stream is restored to be counted and nothing restored is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kvpak/source.h"
#include "package/stored_index.h"

namespace kvpak::detail {

// Sets sizes[i] (sizes holds one element per entry, each empty) to what entry i restores to,
// for every entry whose stored bytes lie in [index.data_offset(), data_end): 0 for an entry
// with no stored bytes. An entry that cannot be read or restored keeps no size: reading it
// tells why. Throws nothing but std::bad_alloc, when not even the pass's own list of work can
// be had.
void learn_restored_sizes(const source& from, const stored_index& index, std::uint64_t data_end,
                          std::vector<std::optional<std::uint64_t>>& sizes);

}  // namespace kvpak::detail
