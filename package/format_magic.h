#pragma once

#include <array>
#include <cstddef>

// The 32 bytes at the start of a package that name its format: the format's text followed by
// zero bytes. All 32 take part in a comparison, the zeros included.
struct format_magic {
  format_magic() = default;
  // At most 31 characters of `text` are kept, so the last byte is always zero.
  constexpr explicit format_magic(const char* text) {
    for (std::size_t i = 0; i + 1 < bytes.size() && text[i] != 0; ++i)
      bytes[i] = static_cast<unsigned char>(text[i]);
  }
  bool operator==(const format_magic&) const = default;

  std::array<unsigned char, 32> bytes{};
};

extern const format_magic pak0_magic;
extern const format_magic pak1_magic;
extern const format_magic pak2_magic;
