#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "package/entries.h"
#include "stg/archive.h"
#include "stg/stream_length_error.h"

static_assert(std::endian::native == std::endian::little,
              "index fields travel in their in-memory form, which must be little-endian");

// The table of contents of one package: entries in index order, found by name through hash
// chains. Chains link entries by index, newest first, so appending to `entries` never breaks
// them; the bucket count is a power of two, at least 4 and never below the entry count.
template <class Entry>
class entry_table {
 public:
  using entry_type = Entry;

  // Adds a copy of `key` unless an entry whose name compares equal is present. Returns that
  // entry and whether it is the new one. For hashed entries the caller sets `key.hash`.
  std::pair<Entry*, bool> insert(const Entry& key) {
    if (const std::uint32_t i = find(key); i != no_entry) return {&entries_[i], false};
    const auto n = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(key);
    entries_.back().next = no_entry;
    if (!grow()) link(n);
    return {&entries_[n], true};
  }

  std::uint32_t find(const Entry& key) const {
    if constexpr (Entry::stores_hash)
      return find(key.hash, key.name.c_str());
    else
      return find(name_hash(key.name), key.name.c_str());
  }
  std::uint32_t find(const char16_t* name) const { return find(name_hash(name), name); }

  const Entry& at(std::uint32_t i) const { return entries_.at(i); }
  Entry& at(std::uint32_t i) { return entries_.at(i); }
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::uint32_t bucket_count() const { return static_cast<std::uint32_t>(buckets_.size()); }

  // Writes the table to `ar`, or replaces it with what `ar` holds when `ar` loads. When
  // loading, `available` is how many bytes `ar` can still supply: a count or a name length
  // that could not fit in them raises stream_length_error before anything is allocated for it.
  void serialize(tzn::stg::archive& ar, std::uint64_t available = std::numeric_limits<std::uint64_t>::max()) {
    const bool loading = ar.is_loading();
    auto count = static_cast<std::uint32_t>(entries_.size());
    take(available, 4);
    ar.transfer(&count, 4);
    if (loading) {
      take(available, std::uint64_t{count} * fixed_record_bytes);
      entries_.resize(count);
    }
    if (entries_.empty()) {
      buckets_.clear();
      return;
    }
    for (Entry& e : entries_) {
      if constexpr (Entry::stores_hash) ar.transfer(&e.hash, 4);
      auto length = static_cast<std::uint32_t>(e.name.size());
      ar.transfer(&length, 4);
      if (loading) {
        // Its 2 × L bytes must travel in one 32-bit transfer, and fit in what is left.
        if (length > max_name_units) throw tzn::stg::stream_length_error();
        take(available, std::uint64_t{length} * 2);
        e.name.resize(length);
        e.next = no_entry;
      }
      ar.transfer(e.name.data(), length * 2);
      std::uint32_t place[2] = {e.offset, e.size};
      ar.transfer(place, 8);
      e.offset = place[0];
      e.size = place[1];
    }
    if (loading) rehash(bucket_target());
  }

 private:
  static constexpr std::uint32_t fixed_record_bytes = Entry::stores_hash ? 16 : 12;
  static constexpr std::uint32_t max_name_units = std::numeric_limits<std::uint32_t>::max() / 2;

  static void take(std::uint64_t& available, std::uint64_t bytes) {
    if (bytes > available) throw tzn::stg::stream_length_error();
    available -= bytes;
  }

  std::uint32_t find(std::uint32_t hash, const char16_t* name) const {
    if (entries_.empty()) return no_entry;
    for (std::uint32_t i = buckets_[hash & (buckets_.size() - 1)]; i != no_entry; i = entries_[i].next) {
      const Entry& e = entries_[i];
      if constexpr (Entry::stores_hash)
        if (e.hash != hash) continue;
      if (names_equal(e.name.c_str(), name)) return i;
    }
    return no_entry;
  }

  // The smallest power of two not below the entry count, and at least 4.
  std::uint32_t bucket_target() const {
    return std::max<std::uint32_t>(4, std::bit_ceil(static_cast<std::uint32_t>(entries_.size())));
  }

  bool grow() {
    const std::uint32_t target = bucket_target();
    if (target <= buckets_.size()) return false;
    rehash(target);
    return true;
  }

  void rehash(std::uint32_t n) {
    buckets_.assign(n, no_entry);
    for (std::uint32_t i = 0; i < entries_.size(); ++i) link(i);
  }

  void link(std::uint32_t i) {
    std::uint32_t& head = buckets_[entries_[i].chain_hash() & (buckets_.size() - 1)];
    entries_[i].next = head;
    head = i;
  }

  std::vector<std::uint32_t> buckets_;
  std::vector<Entry> entries_;
};
