#pragma once

#include <cstdint>

#include "package/name_hash.h"

// The key under which entry_table files a name. The 32-bit name hash that packages store is
// public and easy to invert: anyone can make thousands of names that share one. A table filed by
// it turns every lookup among such names into a walk over all of them. The table files names by
// this key instead, a hash of the folded name under a secret drawn once per process, so that no
// package or tree can choose names that meet; the stored hash is only compared.

struct table_seed {
  std::uint64_t start;
  std::uint64_t multiplier;  // odd
};

// The process's seed, drawn from the system's random source on first use.
const table_seed& process_table_seed();

// What one pass over a name learns: its key, its length up to the first zero unit, and, when
// asked for, the 32-bit name hash that packages store.
struct name_digest {
  std::uint32_t key;
  std::uint32_t length;
  std::uint32_t stored_hash;
};

namespace detail {
// The high and low halves of the 128-bit product, folded together.
__extension__ typedef unsigned __int128 u128;
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const u128 p = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}
}  // namespace detail

template <bool WithStoredHash>
name_digest digest_name(const char16_t* name, const table_seed& seed) {
  std::uint64_t h = seed.start, word = 0;
  std::uint32_t fnv = 0x811C9DC5u, n = 0;
  for (char16_t u; (u = name[n]) != 0;) {
    u = fold_ascii(u);
    if constexpr (WithStoredHash) fnv = (fnv * 0x01000193u) ^ u;
    // Four folded units at a time enter the key.
    word = (word << 16) | u;
    if ((++n & 3) == 0) {
      h = detail::fold_multiply(h ^ word, seed.multiplier);
      word = 0;
    }
  }
  h = detail::fold_multiply(h ^ word ^ (std::uint64_t{n} << 48), seed.multiplier);
  h = detail::fold_multiply(h, seed.multiplier);
  return {static_cast<std::uint32_t>(h ^ (h >> 32)), n, fnv};
}
