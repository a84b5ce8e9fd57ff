#include "package/stored_index.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "kvpak/error.h"
#include "kvpak/inspect.h"
#include "package/entries.h"
#include "package/formats.h"
#include "package/name_hash.h"

namespace kvpak::detail {
namespace {

// The block of an index whose first record does not say where the index ends; it doubles from
// there as the records need.
constexpr std::uint64_t first_block = std::uint64_t{1} << 20;
// How much of an index is read at once.
constexpr std::uint64_t piece = std::uint64_t{4} << 20;

std::uint32_t little_endian(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

bool folded_equal(std::u16string_view filed, std::u16string_view name) {
  if (filed.size() != name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (fold_ascii(filed[k]) != fold_ascii(name[k])) return false;
  return true;
}

}  // namespace

stored_index::stored_index(const source& from) {
  file_size_ = from.size();
  format_magic magic;
  if (from.read_at(0, magic.bytes.data(), magic.bytes.size()) != magic.bytes.size())
    throw error(errc::not_a_package, "it is shorter than a format magic");
  const std::optional<kvpak::format> known = format_of(magic);
  if (!known) throw error(errc::not_a_package, "unknown format magic");
  read_records(from, *known, magic_size);
}

stored_index::stored_index(const source& from, kvpak::format format, std::uint64_t index_start) {
  file_size_ = from.size();
  read_records(from, format, index_start);
}

void stored_index::read_records(const source& from, kvpak::format format, std::uint64_t index_start) {
  format_ = format;
  name_at_ = stores_hash(format_) ? 4 : 2;

  const std::uint64_t start = index_start + count_size;
  unsigned char count_bytes[4] = {};
  if (file_size_ < start || from.read_at(index_start, count_bytes, 4) != 4)
    throw error(errc::refused, "it ends before its entry count");
  const std::uint32_t count = little_endian(count_bytes);
  const std::uint64_t available = file_size_ - start;
  const std::uint64_t fixed = record_size(format_, 0);
  if (std::uint64_t{count} * fixed > available)
    throw error(errc::refused, "its index claims " + std::to_string(count) +
                                   " entries, more than the rest of the file can hold");
  const auto cut_short = [&] {
    return error(errc::refused, "the file ends inside its index of " + std::to_string(count) + " entries");
  };

  // A sound index ends where its first entry's bytes begin, so its block is sized once, from
  // the first record; an index that says otherwise (a damaged one) gets a block that doubles as
  // its records need. Either way the block holds no more than the rest of the file, and the
  // index is read a piece at a time as the records reach it, each piece looked over while it is
  // still in the cache: a length the file cannot hold is refused before more is read for it.
  const std::uint64_t length_at = 2 * (name_at_ - 2);  // where a record's name length lies in it
  std::uint64_t block = count ? std::min(available, first_block) : 0;
  if (count > 0) {
    unsigned char field_bytes[4];
    if (from.read_at(start + length_at, field_bytes, 4) == 4) {
      const std::uint64_t offset_at = length_at + 4 + 2 * std::uint64_t{little_endian(field_bytes)};
      if (offset_at + 4 <= available && from.read_at(start + offset_at, field_bytes, 4) == 4) {
        const std::uint64_t first_offset = little_endian(field_bytes);
        if (first_offset > start && first_offset - start >= std::uint64_t{count} * fixed &&
            first_offset - start <= available)
          block = first_offset - start;
      }
    }
  }
  units_ = platform::page_block(static_cast<std::size_t>(block));
  at_.reserve(count);
  std::size_t filled = 0;  // bytes of the index read into the block
  const auto have = [&](std::uint64_t bytes) {
    while (filled < bytes) {
      if (filled == units_.size()) {
        const std::uint64_t grown = std::min<std::uint64_t>(available, std::uint64_t{2} * units_.size());
        if (grown <= units_.size()) return false;
        platform::page_block larger(static_cast<std::size_t>(grown));
        std::memcpy(larger.data(), units_.data(), filled);
        units_ = std::move(larger);
      }
      const std::size_t wanted = static_cast<std::size_t>(
          std::min<std::uint64_t>(units_.size() - filled, std::max<std::uint64_t>(bytes - filled, piece)));
      const std::size_t n = from.read_at(start + filled, reinterpret_cast<unsigned char*>(units_.data()) + filled, wanted);
      if (n == 0) return false;
      filled += n;
    }
    return true;
  };
  std::uint64_t end = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (filled < end + fixed && !have(end + fixed)) throw cut_short();
    std::uint32_t units;
    std::memcpy(&units, units_.data() + end + length_at, 4);
    const std::uint64_t record = fixed + 2 * std::uint64_t{units};
    if (record > available - end) throw cut_short();
    // Record positions are kept in 32 bits of units: an index of up to 8 GiB.
    if (end / 2 > std::numeric_limits<std::uint32_t>::max()) throw cut_short();
    at_.push_back(static_cast<std::uint32_t>(end / 2));
    end += record;
  }
  if (!have(end)) throw cut_short();
  data_offset_ = start + end;
}

const stored_index::name_table* stored_index::table() const {
  lookups& l = *lookups_;
  if (!l.made.load(std::memory_order_acquire)) {
    if (l.walks.load(std::memory_order_relaxed) < walks_before_table &&
        l.walks.fetch_add(1, std::memory_order_relaxed) < walks_before_table)
      return nullptr;
    std::call_once(l.made_once, [&] {
      make_table(l.table);
      l.made.store(true, std::memory_order_release);
    });
  }
  return &l.table;
}

// Files the entry each name finds: the latest in index order whose stored hash is its name's
// own. Walking from the last record, an earlier one finds its name filed and stays unfiled,
// however many records share one name.
void stored_index::make_table(name_table& table) const {
  const std::size_t n = at_.size();
  table.filed.assign(n, 0);
  const bool hashed = stores_hash(format_);
  table.shards.make(
      n, true,
      [&](std::size_t i) -> std::optional<std::uint32_t> {
        key_mixer mixer(seed_);
        std::uint32_t fnv = name_hash_start;
        for (const char16_t u : looked_up_name(i)) {
          const char16_t folded = fold_ascii(u);
          fnv = name_hash_step(fnv, folded);
          mixer.add(folded);
        }
        if (hashed && fnv != field(at_[i])) return std::nullopt;
        return mixer.key();
      },
      [&](std::size_t a, std::size_t b) { return folded_equal(looked_up_name(a), looked_up_name(b)); },
      [&](std::size_t i) { table.filed[i] = 1; }, [](std::size_t, std::size_t) {});
}

std::uint32_t stored_index::walk_for(const char16_t* folded, std::uint32_t length, std::uint32_t hash) const {
  const bool hashed = stores_hash(format_);
  for (std::size_t i = at_.size(); i-- > 0;) {
    if (hashed && field(at_[i]) != hash) continue;
    const std::uint32_t stored_length = this->length(i);
    if (stored_length < length) continue;
    const char16_t* name = units() + at_[i] + name_at_;
    if (stored_length > length && name[length] != 0) continue;
    std::uint32_t k = 0;
    while (k < length && fold_ascii(name[k]) == folded[k]) ++k;
    if (k == length) return static_cast<std::uint32_t>(i);
  }
  return no_entry;
}

std::uint32_t stored_index::find(std::u16string_view name) const {
  if (at_.empty()) return no_entry;
  name = name.substr(0, name.find(u'\0'));
  std::u16string folded(name);
  for (char16_t& u : folded) u = fold_ascii(u);
  return find_folded(folded.data(), static_cast<std::uint32_t>(folded.size()));
}

std::uint32_t stored_index::find_folded(const char16_t* folded, std::uint32_t length) const {
  if (at_.empty()) return no_entry;
  const name_table* t = table();
  if (!t) {
    std::uint32_t fnv = name_hash_start;
    for (std::uint32_t k = 0; k < length; ++k) fnv = name_hash_step(fnv, folded[k]);
    return walk_for(folded, length, fnv);
  }
  key_mixer mixer(seed_);
  for (std::uint32_t k = 0; k < length; ++k) mixer.add(folded[k]);
  const std::uint32_t found = t->shards.find(mixer.key(), [&](std::uint32_t filed) {
    const std::u16string_view name = looked_up_name(filed);
    if (name.size() != length) return false;
    for (std::uint32_t k = 0; k < length; ++k)
      if (fold_ascii(name[k]) != folded[k]) return false;
    return true;
  });
  return found == name_shards::none ? no_entry : found;
}

bool stored_index::finds_itself(std::size_t i) const {
  const std::u16string_view name = looked_up_name(i);
  // A reader takes '/' for '\', which this name's '/' is not.
  if (name.find(u'/') != std::u16string_view::npos) return false;
  // A table made already answers at once; otherwise the lookup itself counts as one of the
  // walks before the table, and asking table() here first would count it twice.
  if (lookups_->made.load(std::memory_order_acquire)) return lookups_->table.filed[i] != 0;
  return find(name) == i;
}

}  // namespace kvpak::detail
