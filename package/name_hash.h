#pragma once

#include <cstdint>
#include <string>

namespace kvpak::detail {

// Entry names compare equal when they are the same after 'A'..'Z' are folded to 'a'..'z'. No
// other letter is folded and no locale takes part, so every reader agrees on what a name finds.

inline char16_t fold_ascii(char16_t u) { return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u | 0x20) : u; }

// 32-bit FNV-1 (multiply, then xor) over the folded UTF-16 units, up to the first zero unit.
inline std::uint32_t name_hash(const char16_t* name) {
  std::uint32_t h = 0x811C9DC5u;
  for (; *name; ++name) h = (h * 0x01000193u) ^ fold_ascii(*name);
  return h;
}

inline std::uint32_t name_hash(const std::u16string& name) { return name_hash(name.c_str()); }

// Compares up to the first zero unit of either, as the names' stored form ends there.
inline bool names_equal(const char16_t* a, const char16_t* b) {
  for (; fold_ascii(*a) == fold_ascii(*b); ++a, ++b)
    if (*a == 0) return true;
  return false;
}

}  // namespace kvpak::detail
