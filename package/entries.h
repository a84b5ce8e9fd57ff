#pragma once

#include <cstdint>
#include <string>

#include "kvpak/inspect.h"
#include "package/name_hash.h"

namespace kvpak::detail {

// The index value that stands for "no entry".
inline constexpr std::uint32_t no_entry = 0xFFFFFFFFu;

// An index record without a stored hash: its hash is computed from its name when needed.
struct plain_entry {
  static constexpr bool stores_hash = false;
  static constexpr std::uint32_t fixed_bytes = record_size(format::pak0, 0);  // all but the name

  std::u16string name;
  std::uint32_t offset = 0;  // absolute file position of the first stored byte
  std::uint32_t size = 0;    // number of stored bytes
};

// An index record that carries the hash of its name, written to the file and trusted when read
// back. A lookup by name finds it only when the stored hash is the name's own.
struct hashed_entry {
  static constexpr bool stores_hash = true;
  static constexpr std::uint32_t fixed_bytes = record_size(format::pak1, 0);

  std::u16string name;
  std::uint32_t hash = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

}  // namespace kvpak::detail
