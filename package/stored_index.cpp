#include "package/stored_index.h"

#include <algorithm>
#include <bit>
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

bool folded_equal(std::u16string_view filed, std::u16string_view name) {
  if (filed.size() != name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (fold_ascii(filed[k]) != fold_ascii(name[k])) return false;
  return true;
}

// Reads 32-bit fields at increasing positions of a source through one buffer, so that finding
// where millions of records begin costs a few large reads.
class field_scanner {
 public:
  // The buffer is no larger than the file's rest: opening a small package stays small.
  field_scanner(const source& from, std::uint64_t start, std::uint64_t end)
      : from_(from), start_(start), end_(end),
        size_(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{1} << 20, end - start))),
        buffer_(std::make_unique_for_overwrite<unsigned char[]>(size_ ? size_ : 1)) {}

  // The field at `at` (counted from `start`); nothing when the source ends before it does.
  std::optional<std::uint32_t> at(std::uint64_t at) {
    if (at < first_ || at + 4 > first_ + filled_) {
      first_ = at;
      filled_ = 0;
      if (at >= end_ - start_) return std::nullopt;
      const std::uint64_t want = std::min<std::uint64_t>(size_, end_ - start_ - at);
      filled_ = from_.read_at(start_ + at, buffer_.get(), static_cast<std::size_t>(want));
      if (filled_ < 4) return std::nullopt;
    }
    std::uint32_t value;
    std::memcpy(&value, buffer_.get() + (at - first_), 4);
    return value;
  }

 private:
  const source& from_;
  std::uint64_t start_, end_;
  std::uint64_t first_ = 0;
  std::size_t filled_ = 0;
  std::size_t size_;
  std::unique_ptr<unsigned char[]> buffer_;
};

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
  const std::uint32_t count = std::uint32_t{count_bytes[0]} | std::uint32_t{count_bytes[1]} << 8 |
                              std::uint32_t{count_bytes[2]} << 16 | std::uint32_t{count_bytes[3]} << 24;
  const std::uint64_t available = file_size_ - start;
  const std::uint64_t fixed = record_size(format_, 0);
  if (std::uint64_t{count} * fixed > available)
    throw error(errc::refused, "its index claims " + std::to_string(count) +
                                   " entries, more than the rest of the file can hold");
  const auto cut_short = [&] {
    return error(errc::refused, "the file ends inside its index of " + std::to_string(count) + " entries");
  };

  // Where each record begins, from the lengths alone; a length the file cannot hold is refused
  // before anything is allocated for it.
  at_.reserve(count);
  std::uint64_t end = 0;
  {
    auto scanner = std::make_unique<field_scanner>(from, start, file_size_);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::optional<std::uint32_t> units = scanner->at(end + 2 * (name_at_ - 2));
      if (!units) throw cut_short();
      const std::uint64_t record = fixed + 2 * std::uint64_t{*units};
      if (record > available - end) throw cut_short();
      // Record positions are kept in 32 bits of units: an index of up to 8 GiB.
      if (end / 2 > std::numeric_limits<std::uint32_t>::max()) throw cut_short();
      at_.push_back(static_cast<std::uint32_t>(end / 2));
      end += record;
    }
  }
  units_ = std::make_unique_for_overwrite<char16_t[]>(static_cast<std::size_t>(end / 2));
  if (end != 0 && from.read_at(start, units_.get(), static_cast<std::size_t>(end)) != end) throw cut_short();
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
    const char16_t* name = units_.get() + at_[i] + name_at_;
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
  if (const name_table* t = table()) return t->filed[i] != 0;
  return find(name) == i;
}

}  // namespace kvpak::detail
