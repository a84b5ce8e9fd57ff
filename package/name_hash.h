#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvpak::detail {

// Entry names compare equal when they are the same after 'A'..'Z' are folded to 'a'..'z'. No
// other letter is folded and no locale takes part, so every reader agrees on what a name finds.

inline char16_t fold_ascii(char16_t u) { return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u | 0x20) : u; }

// 32-bit FNV-1 (multiply, then xor) over the folded UTF-16 units, up to the first zero unit:
// the hash before any unit, and one step of it over a folded unit.
inline constexpr std::uint32_t name_hash_start = 0x811C9DC5u;
inline std::uint32_t name_hash_step(std::uint32_t h, char16_t folded) { return (h * 0x01000193u) ^ folded; }

inline std::uint32_t name_hash(const char16_t* name) {
  std::uint32_t h = name_hash_start;
  for (; *name; ++name) h = name_hash_step(h, fold_ascii(*name));
  return h;
}

inline std::uint32_t name_hash(std::u16string_view name) {
  std::uint32_t h = name_hash_start;
  for (const char16_t u : name.substr(0, name.find(u'\0'))) h = name_hash_step(h, fold_ascii(u));
  return h;
}


// Compares up to the first zero unit of either, as the names' stored form ends there.
inline bool names_equal(const char16_t* a, const char16_t* b) {
  for (; fold_ascii(*a) == fold_ascii(*b); ++a, ++b)
    if (*a == 0) return true;
  return false;
}

}  // namespace kvpak::detail
