// What the commands say about a package's entries beyond their bytes: why a reader asking for an
// entry by its name does not get its bytes. Whether the lookup finds it is the library's answer
// (kvpak::package_index::lookup); here it is put in words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <kvpak/inspect.h>

namespace cli {

// Why a reader asking for entry `i` by its own name does not get that entry, in words that
// complete "<entry>: ..."; nothing when it does.
std::optional<std::string> lookup_failure(const kvpak::package_index& index, std::size_t i);

// lookup_failure(), or else why entry `i`'s bytes cannot be had (none stored, or they lie outside
// the data area); nothing for an entry that reads by name.
std::optional<std::string> unreadable_reason(const kvpak::package_index& index, std::size_t i);

}  // namespace cli
