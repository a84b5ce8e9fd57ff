#pragma once

#include <cstddef>
#include <cstdint>

#include "package/name_hash.h"

namespace kvpak::detail {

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

// The high and low halves of the 128-bit product, folded together.
__extension__ typedef unsigned __int128 u128;
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  const u128 p = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// The key of a name, fed one folded unit at a time: four units enter each multiplication.
class key_mixer {
 public:
  explicit key_mixer(const table_seed& seed) : h_(seed.start), multiplier_(seed.multiplier) {}

  void add(char16_t folded) {
    word_ = (word_ << 16) | folded;
    if ((++n_ & 3) == 0) {
      h_ = detail::fold_multiply(h_ ^ word_, multiplier_);
      word_ = 0;
    }
  }
  std::uint32_t length() const { return n_; }
  std::uint32_t key() const {
    std::uint64_t h = detail::fold_multiply(h_ ^ word_ ^ (std::uint64_t{n_} << 48), multiplier_);
    h = detail::fold_multiply(h, multiplier_);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

 private:
  std::uint64_t h_, word_ = 0, multiplier_;
  std::uint32_t n_ = 0;
};

template <bool WithStoredHash>
name_digest digest_name(const char16_t* name, const table_seed& seed) {
  key_mixer mixer(seed);
  std::uint32_t fnv = 0x811C9DC5u;
  for (std::size_t n = 0; name[n] != 0; ++n) {
    const char16_t u = fold_ascii(name[n]);
    if constexpr (WithStoredHash) fnv = (fnv * 0x01000193u) ^ u;
    mixer.add(u);
  }
  return {mixer.key(), mixer.length(), fnv};
}

}  // namespace kvpak::detail
