// A table that files records by a key of their names, made on every core: the table is split
// into shards by the keys' high bits, and each shard is filed by one thread, so that which record
// of a name is filed never depends on the threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "package/side_by_side.h"
#include "platform/page_block.h"
#include "platform/processors.h"

namespace kvpak::detail {

class name_shards {
 public:
  static constexpr std::uint32_t none = 0xFFFFFFFFu;

  // Files records 0 .. n - 1, taken from the last when `latest_first`, else from the first.
  // key_of(i) gives record i's key, or nothing for a record not to be filed; same(a, b) tells
  // whether records a and b have the same name. A record whose name is filed already is not
  // filed but met(i, filed) is called; else filed(i). Both are called for distinct records on
  // several threads at once. Throws std::bad_alloc.
  template <class KeyOf, class Same, class Filed, class Met>
  void make(std::size_t n, bool latest_first, const KeyOf& key_of, const Same& same, const Filed& filed,
            const Met& met) {
    const unsigned threads =
        n < 2 * records_per_thread
            ? 1
            : static_cast<unsigned>(std::clamp<std::size_t>(n / records_per_thread, 1, std::min(64u, platform::usable_processors())));
    shard_bits_ = static_cast<std::uint32_t>(std::bit_width(std::bit_ceil(threads)) - 1);
    const std::size_t shards = std::size_t{1} << shard_bits_;

    // Every record's key, and how many records each shard gets. Each thread touches its own part
    // of the storage first, so its pages are faulted in on every core.
    const platform::page_block key_block(n * sizeof(std::uint32_t)), taken_block(n * sizeof(bool));
    auto* const keys = reinterpret_cast<std::uint32_t*>(key_block.data());
    auto* const taken = reinterpret_cast<bool*>(taken_block.data());
    std::vector<std::size_t> counts(std::size_t{threads} * shards);
    side_by_side(threads, [&](unsigned part) {
      std::size_t* count = &counts[part * shards];
      for (std::size_t i = n * part / threads, end = n * (part + 1) / threads; i < end; ++i) {
        const std::optional<std::uint32_t> key = key_of(i);
        taken[i] = key.has_value();
        keys[i] = key.value_or(0);
        if (taken[i]) ++count[shard_of(keys[i])];
      }
    });
    shard_at_.assign(shards + 1, 0);
    for (std::size_t s = 0; s < shards; ++s) {
      std::size_t records = 0;
      for (unsigned part = 0; part < threads; ++part) records += counts[part * shards + s];
      shard_at_[s + 1] = shard_at_[s] + std::max<std::size_t>(8, std::bit_ceil(2 * records));
    }
    slots_ = platform::page_block(shard_at_[shards] * sizeof(slot));

    std::atomic<std::size_t> next_shard{0};
    side_by_side(threads, [&](unsigned) {
      for (std::size_t s; (s = next_shard.fetch_add(1, std::memory_order_relaxed)) < shards;) {
        slot* const shard = slots() + shard_at_[s];
        const std::size_t mask = shard_at_[s + 1] - shard_at_[s] - 1;
        std::fill(shard, shard + mask + 1, slot{0, none});
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t i = latest_first ? n - 1 - k : k;
          const std::uint32_t key = keys[i];
          if (!taken[i] || shard_of(key) != s) continue;
          std::size_t at = key & mask;
          std::uint32_t found = none;
          for (; shard[at].record != none; at = (at + 1) & mask)
            if (shard[at].key == key && same(shard[at].record, i)) {
              found = shard[at].record;
              break;
            }
          if (found != none) {
            met(i, found);
          } else {
            shard[at] = {key, static_cast<std::uint32_t>(i)};
            filed(i);
          }
        }
      }
    });
  }

  // The filed record under `key` for which is(record) holds, or none.
  template <class Is>
  std::uint32_t find(std::uint32_t key, const Is& is) const {
    if (!slots_.data()) return none;
    const std::size_t s = shard_of(key);
    const slot* const shard = slots() + shard_at_[s];
    const std::size_t mask = shard_at_[s + 1] - shard_at_[s] - 1;
    for (std::size_t i = key & mask;; i = (i + 1) & mask) {
      if (shard[i].record == none) return none;
      if (shard[i].key == key && is(shard[i].record)) return shard[i].record;
    }
  }

 private:
  // Below this many records the table is filed on the calling thread alone.
  static constexpr std::size_t records_per_thread = std::size_t{1} << 15;

  struct slot {
    std::uint32_t key;
    std::uint32_t record;  // none: free
  };

  std::size_t shard_of(std::uint32_t key) const { return shard_bits_ ? key >> (32 - shard_bits_) : 0; }

  slot* slots() const { return reinterpret_cast<slot*>(slots_.data()); }

  platform::page_block slots_;  // of slot
  std::vector<std::size_t> shard_at_;  // where each shard begins in slots_, and the end
  std::uint32_t shard_bits_ = 0;
};

}  // namespace kvpak::detail
