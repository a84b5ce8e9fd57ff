#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "package/entries.h"
#include "package/entry_table_key.h"
#include "stg/archive.h"
#include "stg/stream_length_error.h"

static_assert(std::endian::native == std::endian::little,
              "index fields travel in their in-memory form, which must be little-endian");

namespace kvpak::detail {

// The table of contents of one package: entries in index order, found by name through an
// open-addressing table of slots. Each distinct name (ASCII letters folded) has one slot, filed
// under its table key (see entry_table_key.h), and one record: the entry a lookup of that name
// finds (the latest one in index order whose stored hash is the name's own), the name's length
// and its folded units. The records lie one after another in one block and a slot is only the
// key and where its record begins, so a lookup touches a slot and a record, and the slots of a
// large package take half the room they would with the record's fields beside the key.
template <class Entry>
class entry_table {
 public:
  using entry_type = Entry;

  // Adds a copy of `key` unless an entry whose name compares equal (and, for hashed entries,
  // whose stored hash equals key.hash) is present. Returns that entry and whether it is the new
  // one. For hashed entries the caller sets `key.hash`.
  std::pair<Entry*, bool> insert(Entry key) {
    const name_digest d = digest(key.name.c_str());
    return insert(std::move(key), d);
  }

  // What a builder adds: an entry named `name` with, for hashed entries, the name's own hash
  // (made in the same pass as the key), unless an entry of an equal name is present. True when
  // it was added.
  bool add(std::u16string name) {
    Entry key;
    key.name = std::move(name);
    const name_digest d = digest(key.name.c_str());
    if constexpr (Entry::stores_hash) key.hash = d.stored_hash;
    return insert(std::move(key), d).second;
  }

  // Room for `count` entries in all, so that adding them moves nothing.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    if (slots_.size() < slot_target(count)) grow(slot_target(count));
  }

  // The entry `key` names, when its stored hash is also key.hash (hashed entries).
  std::uint32_t find(const Entry& key) const {
    const std::uint32_t i = find(key.name.c_str());
    return i != no_entry && same_stored_hash(entries_[i], key) ? i : no_entry;
  }
  std::uint32_t find(const char16_t* name) const {
    if (slots_.empty()) return no_entry;
    return probe(digest_name<false>(name, seed_), name);
  }
  // The same for a name whose `length` units are folded already and hold no zero: one pass
  // makes the key, and names compare as they are.
  std::uint32_t find_folded(const char16_t* folded, std::uint32_t length) const {
    if (slots_.empty()) return no_entry;
    key_mixer mixer(seed_);
    for (std::uint32_t k = 0; k < length; ++k) mixer.add(folded[k]);
    return probe(mixer.key(), length, [&](const char16_t* filed) { return std::equal(folded, folded + length, filed); });
  }

  const Entry& at(std::uint32_t i) const { return entries_.at(i); }
  Entry& at(std::uint32_t i) { return entries_.at(i); }
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // A power of two, at least 8 and at least twice the entry count; 0 while empty.
  std::uint32_t slot_count() const { return static_cast<std::uint32_t>(slots_.size()); }

  // Writes the table to `ar`, or replaces it with what `ar` holds when `ar` loads. When
  // loading, `available` is how many bytes `ar` can still supply: a count or a name length
  // that could not fit in them raises stream_length_error before anything is allocated for it.
  void serialize(tzn::stg::archive& ar, std::uint64_t available = std::numeric_limits<std::uint64_t>::max()) {
    const bool loading = ar.is_loading();
    auto count = static_cast<std::uint32_t>(entries_.size());
    take(available, 4);
    ar.transfer(&count, 4);
    if (loading) {
      take(available, std::uint64_t{count} * Entry::fixed_bytes);
      entries_.resize(count);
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
      }
      ar.transfer(e.name.data(), length * 2);
      std::uint32_t place[2] = {e.offset, e.size};
      ar.transfer(place, 8);
      e.offset = place[0];
      e.size = place[1];
    }
    if (loading) refile();
  }

 private:
  static constexpr std::uint32_t max_name_units = std::numeric_limits<std::uint32_t>::max() / 2;

  struct slot {
    std::uint32_t key = 0;
    std::uint32_t record_at = no_entry;  // where the record begins in records_; no_entry: free
  };
  // A record is the entry and the name's length, two units each, then the folded name.
  static constexpr std::size_t record_head = 4;
  static std::uint32_t record_field(const char16_t* at) { return at[0] | std::uint32_t{at[1]} << 16; }

  static void take(std::uint64_t& available, std::uint64_t bytes) {
    if (bytes > available) throw tzn::stg::stream_length_error();
    available -= bytes;
  }

  static std::size_t slot_target(std::size_t entries) {
    return std::max<std::size_t>(8, std::bit_ceil(2 * entries));
  }

  name_digest digest(const char16_t* name) const { return digest_name<Entry::stores_hash>(name, seed_); }

  std::pair<Entry*, bool> insert(Entry&& key, const name_digest& d) {
    const std::uint32_t found = probe(d, key.name.c_str());
    if (found != no_entry && same_stored_hash(entries_[found], key)) return {&entries_[found], false};
    const auto n = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(std::move(key));
    // A later entry of a name already filed would be found only by a key with its own (wrong)
    // stored hash; such an entry is kept in the index and never found, as when loaded.
    if (found == no_entry && findable(entries_[n], d)) {
      if (2 * entries_.size() > slots_.size())
        grow(slot_target(entries_.size()));
      file(n, d);
    }
    return {&entries_[n], true};
  }

  // Whether a lookup by name may find `e`: a hashed entry only when its stored hash is its
  // name's, as the hash a lookup computes from the name must equal it.
  static bool findable(const Entry& e, const name_digest& d) {
    if constexpr (Entry::stores_hash)
      return e.hash == d.stored_hash;
    else
      return true;
  }
  static bool same_stored_hash(const Entry& e, const Entry& key) {
    if constexpr (Entry::stores_hash)
      return e.hash == key.hash;
    else
      return true;
  }

  // The entry filed under the name `d` was taken from, or no_entry.
  std::uint32_t probe(const name_digest& d, const char16_t* name) const {
    return probe(d.key, d.length, [&](const char16_t* filed) {
      for (std::uint32_t k = 0; k < d.length; ++k)
        if (filed[k] != fold_ascii(name[k])) return false;
      return true;
    });
  }

  // The entry filed under `key` whose folded name of `length` units `same` accepts.
  template <class Same>
  std::uint32_t probe(std::uint32_t key, std::uint32_t length, Same same) const {
    if (slots_.empty()) return no_entry;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = key & mask;; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (s.record_at == no_entry) return no_entry;
      if (s.key != key) continue;
      const char16_t* record = records_.data() + s.record_at;
      if (record_field(record + 2) == length && same(record + record_head)) return record_field(record);
    }
  }

  // Files entry `i`, whose name is not filed yet, in the first free slot of its probe run.
  void file(std::uint32_t i, const name_digest& d) {
    // Record positions must stay below no_entry, which marks a free slot.
    if (records_.size() + record_head + d.length >= no_entry) throw tzn::stg::stream_length_error();
    const auto record_at = static_cast<std::uint32_t>(records_.size());
    records_.resize(record_at + record_head + d.length);
    char16_t* record = records_.data() + record_at;
    record[0] = static_cast<char16_t>(i);
    record[1] = static_cast<char16_t>(i >> 16);
    record[2] = static_cast<char16_t>(d.length);
    record[3] = static_cast<char16_t>(d.length >> 16);
    const char16_t* name = entries_[i].name.c_str();
    for (std::uint32_t k = 0; k < d.length; ++k) record[record_head + k] = fold_ascii(name[k]);
    place({d.key, record_at});
  }

  void place(const slot& s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = s.key & mask;
    while (slots_[i].record_at != no_entry) i = (i + 1) & mask;
    slots_[i] = s;
  }

  // Moves every filed name to a table of `n` slots; records need no work again.
  void grow(std::size_t n) {
    std::vector<slot> old(n);
    old.swap(slots_);
    for (const slot& s : old)
      if (s.record_at != no_entry) place(s);
  }

  // Files every entry anew. The latest entry of a name is filed first, so an earlier one finds
  // its name filed and stays unfiled, however many entries share one name.
  void refile() {
    slots_.clear();
    records_.clear();
    if (entries_.empty()) return;
    slots_.assign(slot_target(entries_.size()), slot{});
    for (std::uint32_t i = static_cast<std::uint32_t>(entries_.size()); i-- > 0;) {
      const char16_t* name = entries_[i].name.c_str();
      const name_digest d = digest(name);
      if (findable(entries_[i], d) && probe(d, name) == no_entry) file(i, d);
    }
  }

  table_seed seed_ = process_table_seed();
  std::vector<slot> slots_;
  std::vector<char16_t> records_;
  std::vector<Entry> entries_;
};

}  // namespace kvpak::detail
