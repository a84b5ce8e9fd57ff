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

constexpr std::uint32_t free_slot = 0xFFFFFFFFu;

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
  units_.resize(static_cast<std::size_t>(end / 2));
  if (end != 0 && from.read_at(start, units_.data(), static_cast<std::size_t>(end)) != end) throw cut_short();
  data_offset_ = start + end;
  file_names();
}

template <class Same>
std::uint32_t stored_index::probe(std::uint32_t key, std::uint32_t length, Same same) const {
  if (slots_.empty()) return no_entry;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (s.entry == free_slot) return no_entry;
    if (s.key != key) continue;
    const std::u16string_view filed = looked_up_name(s.entry);
    if (filed.size() == length && same(filed.data())) return s.entry;
  }
}

std::uint32_t stored_index::find(std::u16string_view name) const {
  name = name.substr(0, name.find(u'\0'));
  key_mixer mixer(seed_);
  for (const char16_t u : name) mixer.add(fold_ascii(u));
  return probe(mixer.key(), static_cast<std::uint32_t>(name.size()), [&](const char16_t* filed) {
    for (std::size_t k = 0; k < name.size(); ++k)
      if (fold_ascii(filed[k]) != fold_ascii(name[k])) return false;
    return true;
  });
}

std::uint32_t stored_index::find_folded(const char16_t* folded, std::uint32_t length) const {
  key_mixer mixer(seed_);
  for (std::uint32_t k = 0; k < length; ++k) mixer.add(folded[k]);
  return probe(mixer.key(), length, [&](const char16_t* filed) {
    for (std::uint32_t k = 0; k < length; ++k)
      if (fold_ascii(filed[k]) != folded[k]) return false;
    return true;
  });
}

// Files the entry each name finds: the latest in index order whose stored hash is its name's
// own. Walking from the last record, an earlier one finds its name filed and stays unfiled,
// however many records share one name.
void stored_index::file_names() {
  if (at_.empty()) return;
  slots_.assign(std::max<std::size_t>(8, std::bit_ceil(2 * at_.size())), slot{});
  const std::size_t mask = slots_.size() - 1;
  const bool hashed = stores_hash(format_);
  for (auto i = static_cast<std::uint32_t>(at_.size()); i-- > 0;) {
    const std::u16string_view name = looked_up_name(i);
    key_mixer mixer(seed_);
    std::uint32_t fnv = 0x811C9DC5u;
    for (const char16_t u : name) {
      const char16_t folded = fold_ascii(u);
      fnv = (fnv * 0x01000193u) ^ folded;
      mixer.add(folded);
    }
    if (hashed && fnv != *stored_hash(i)) continue;
    const std::uint32_t key = mixer.key();
    const auto same = [&](const char16_t* filed) {
      for (std::size_t k = 0; k < name.size(); ++k)
        if (fold_ascii(filed[k]) != fold_ascii(name[k])) return false;
      return true;
    };
    if (probe(key, static_cast<std::uint32_t>(name.size()), same) != no_entry) continue;
    std::size_t s = key & mask;
    while (slots_[s].entry != free_slot) s = (s + 1) & mask;
    slots_[s] = {key, i};
  }
}

}  // namespace kvpak::detail
