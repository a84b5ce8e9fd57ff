#pragma once

#include <optional>
#include <utility>

#include "kvpak/entry.h"
#include "package/entries.h"
#include "package/format_magic.h"

namespace kvpak::detail {

// The three package formats. Each tag says what its index records are and how entry bytes are
// stored; everything per format is a template over these tags.

// Files stored as they are, names without hashes.
struct pak0 {
  static constexpr kvpak::format id = kvpak::format::pak0;
  using entry = plain_entry;
  static constexpr bool compressed = false;
  static constexpr const char* magic_text = "kv pak0";
  static constexpr const char* name = "pak0";
  static const format_magic& magic() { return pak0_magic; }
};

// Files stored as they are, names with hashes.
struct pak1 {
  static constexpr kvpak::format id = kvpak::format::pak1;
  using entry = hashed_entry;
  static constexpr bool compressed = false;
  static constexpr const char* magic_text = "kv pak1";
  static constexpr const char* name = "pak1";
  static const format_magic& magic() { return pak1_magic; }
};

// Each file stored as one zlib stream, names with hashes.
struct pak2 {
  static constexpr kvpak::format id = kvpak::format::pak2;
  using entry = hashed_entry;
  static constexpr bool compressed = true;
  static constexpr const char* magic_text = "kv pak2";
  static constexpr const char* name = "pak2";
  static const format_magic& magic() { return pak2_magic; }
};

// The one place that tells formats apart by their magic: the format whose magic equals all 32
// bytes of `magic`, or nothing.
std::optional<kvpak::format> format_of(const format_magic& magic);

// The magic of format `f`.
const format_magic& magic_for(kvpak::format f);

// Calls `f` with the tag of format `id` (pak0{}, pak1{} or pak2{}) and returns what it returns.
template <class F>
decltype(auto) with_format(kvpak::format id, F&& f) {
  switch (id) {
    case kvpak::format::pak0: return std::forward<F>(f)(pak0{});
    case kvpak::format::pak1: return std::forward<F>(f)(pak1{});
    case kvpak::format::pak2: break;
  }
  return std::forward<F>(f)(pak2{});
}

}  // namespace kvpak::detail
