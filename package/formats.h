#pragma once

#include "package/entries.h"
#include "package/format_magic.h"

namespace kvpak::detail {

// The three package formats. Each tag says what its index records are and how entry bytes are
// stored; everything per format is a template over these tags.

// Files stored as they are, names without hashes.
struct pak0 {
  using entry = plain_entry;
  static constexpr bool compressed = false;
  static constexpr const char* magic_text = "kv pak0";
  static const format_magic& magic() { return pak0_magic; }
};

// Files stored as they are, names with hashes.
struct pak1 {
  using entry = hashed_entry;
  static constexpr bool compressed = false;
  static constexpr const char* magic_text = "kv pak1";
  static const format_magic& magic() { return pak1_magic; }
};

// Each file stored as one zlib stream, names with hashes.
struct pak2 {
  using entry = hashed_entry;
  static constexpr bool compressed = true;
  static constexpr const char* magic_text = "kv pak2";
  static const format_magic& magic() { return pak2_magic; }
};

}  // namespace kvpak::detail
