// An opened package's index kept as it is stored: one block of the index's bytes, where each
// record begins, and a table that finds a record by its name. Nothing is kept per record but
// its position, so a package of millions of entries opens with one pass over its index as it
// is read, and holds little more than the index's own size (in huge pages where the system has
// them: page_block.h).
//
// The table is made on demand: a walk over the records never looks a name up, and a program
// that reads one entry looks up a few. So the first few lookups walk the records from the last
// (a pass over the index costs a small part of making the table), and the next one makes the
// table, on every core, for all that follow.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kvpak/entry.h"
#include "kvpak/source.h"
#include "package/entry_table_key.h"
#include "package/name_shards.h"
#include "platform/page_block.h"

namespace kvpak::detail {

class stored_index {
 public:
  // Lookups that walk the records before the table is made: a walk compares little more than
  // the stored hash of each record, a small part of what making the table costs.
  static constexpr unsigned walks_before_table = 2;

  // Reads the magic and the index, without checking that the entries fit the file. Throws
  // kvpak::error: errc::not_a_package, or errc::refused with what the index lacks in what(); a
  // count or name length that cannot fit in the file is refused before anything is allocated
  // for it.
  explicit stored_index(const source& from);
  // The same for an index of `format` whose entry count begins at `index_start`: the magic was
  // read already, and the package may follow other bytes of the file.
  stored_index(const source& from, kvpak::format format, std::uint64_t index_start);
  stored_index() = default;

  kvpak::format format() const { return format_; }
  std::uint64_t data_offset() const { return data_offset_; }
  std::uint64_t file_size() const { return file_size_; }
  std::size_t size() const { return at_.size(); }

  // The fields of record `i`, read from the stored bytes.
  std::u16string_view name(std::size_t i) const { return {units() + at_[i] + name_at_, length(i)}; }
  std::uint32_t offset(std::size_t i) const { return field(at_[i] + name_at_ + length(i)); }
  std::uint32_t stored_size(std::size_t i) const { return field(at_[i] + name_at_ + length(i) + 2); }
  std::optional<std::uint32_t> stored_hash(std::size_t i) const {
    if (name_at_ == 2) return std::nullopt;
    return field(at_[i]);
  }

  // The record a reader asking for the stored form `name` gets (up to its first zero unit), or
  // no_entry.
  std::uint32_t find(std::u16string_view name) const;
  // The same for a name whose units are folded already and hold no zero.
  std::uint32_t find_folded(const char16_t* folded, std::uint32_t length) const;
  // Whether record `i` is the one a reader asking for its own stored name ('/' taken for '',
  // up to its first zero unit) gets: for walks that ask it of every record.
  bool finds_itself(std::size_t i) const;

 private:
  void read_records(const source& from, kvpak::format format, std::uint64_t index_start);

  // The table, and per record whether the table files it.
  struct name_table {
    name_shards shards;
    std::vector<unsigned char, platform::page_allocator<unsigned char>> filed;
  };
  // What lookups share: the table once made, and how many lookups walked the records before.
  struct lookups {
    std::once_flag made_once;
    std::atomic<bool> made{false};
    std::atomic<unsigned> walks{0};
    name_table table;
  };

  const char16_t* units() const { return reinterpret_cast<const char16_t*>(units_.data()); }
  std::uint32_t length(std::size_t i) const { return field(at_[i] + name_at_ - 2); }
  std::uint32_t field(std::size_t unit) const {
    std::uint32_t value;
    std::memcpy(&value, units() + unit, 4);
    return value;
  }
  // The stored name of record `i` up to its first zero unit, as lookups see it.
  std::u16string_view looked_up_name(std::size_t i) const {
    const std::u16string_view n = name(i);
    return n.substr(0, n.find(u'\0'));
  }
  // The table, made now when the lookups that walk the records are used up; null while they
  // are not.
  const name_table* table() const;
  void make_table(name_table& table) const;
  // The latest record whose name up to its first zero unit, folded, is the `length` units at
  // `folded`, and whose stored hash (where the format stores one) is `hash`: a walk from the end.
  std::uint32_t walk_for(const char16_t* folded, std::uint32_t length, std::uint32_t hash) const;

  kvpak::format format_ = kvpak::format::pak0;
  std::uint64_t data_offset_ = 0;
  std::uint64_t file_size_ = 0;
  // Units of the hash (pak1, pak2) and the length that come before each record's name.
  std::uint32_t name_at_ = 2;
  // The index after its count, as stored (little-endian, as the machine is); every field of
  // every record begins on a whole unit.
  platform::page_block units_;
  // Where each record begins in units_.
  std::vector<std::uint32_t, platform::page_allocator<std::uint32_t>> at_;
  table_seed seed_ = process_table_seed();
  std::unique_ptr<lookups> lookups_ = std::make_unique<lookups>();
};

}  // namespace kvpak::detail
