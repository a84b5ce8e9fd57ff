/*
 * Opens packages and reads their entries through one shared state that holds the source and its
 * checked index. Every way of opening ends in from_source, which builds that state only once the
 * index has passed its layout check. Entry records and restored sizes are made on first use and
 * then kept in the state, guarded so that threads sharing it see one result. A read checks the
 * entry against the data area, fetches its stored bytes and, for pak2, restores them in a borrowed
 * scratch, faster when restored sizes were learnt earlier.
 */
#include "kvpak/package.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "kvpak/inspect.h"
#include "package/entry_names.h"
#include "package/index_reader.h"
#include "package/reporting.h"
#include "package/package_state.h"
#include "package/restore.h"
#include "package/size_pass.h"
#include "package/sources.h"

namespace kvpak {
namespace {

std::string entry_words(const entry& e) { return "entry '" + e.name + "'"; }

std::string path_words(const std::filesystem::path& path) {
  return detail::shown_name(detail::platform_path(path));
}

}  // namespace

package::state::state(std::shared_ptr<const source> from, detail::stored_index index)
    : source_(std::move(from)),
      index_(std::move(index)),
      data_end_(std::min<std::uint64_t>(index_.file_size(), most_bytes)) {}

package::state::~state() {
  // made_ stays null when no record was ever asked for, and slots nobody asked for hold null,
  // which delete ignores. Relaxed loads are enough, as nobody else may use the state while it is
  // destroyed.
  if (made_)
    for (std::size_t i = 0; i < index_.size(); ++i) delete made_[i].load(std::memory_order_relaxed);
}

// Builds an independent entry from the index row. Its index field leads known_size back to that
// row later.
entry package::state::copy(std::size_t i) const {
  entry e;
  e.exact_name = index_.name(i);
  e.name = detail::shown_name(e.exact_name);
  e.offset = index_.offset(i);
  e.stored_size = index_.stored_size(i);
  e.stored_hash = index_.stored_hash(i);
  e.index = i;
  return e;
}

// Returns a reference that stays good as long as the state: a filled slot is never replaced, and
// only the destructor frees it. Requires i to be below the index's size.
const entry& package::state::record(std::size_t i) const {
  // make_unique zeroes the array, so each slot starts as null, meaning not made yet.
  std::call_once(made_once_, [this] { made_ = std::make_unique<std::atomic<const entry*>[]>(index_.size()); });
  std::atomic<const entry*>& slot = made_[i];
  // Acquire pairs with the release in the exchange below, so a thread that sees the pointer also
  // sees the finished entry behind it.
  if (const entry* made = slot.load(std::memory_order_acquire)) return *made;
  auto fresh = std::make_unique<entry>(copy(i));
  // Another thread may have made the same record meanwhile: the first one made stays.
  const entry* expected = nullptr;
  // Ownership passes to the slot only on success. On failure the exchange has loaded the winner's
  // pointer into expected, and fresh deletes the losing copy.
  if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  return *expected;
}

std::uint32_t package::state::find(std::string_view name) const {
  // Most names asked for are short and ASCII: folded on the stack in one pass, they cost no
  // allocation and no decoding.
  char16_t folded[256];
  // A name of exactly 256 bytes still fits the buffer; a longer one, or one the folding turns
  // down, takes the slower path below.
  if (name.size() <= std::size(folded) && detail::folded_ascii_name(name, folded))
    return index_.find_folded(folded, static_cast<std::uint32_t>(name.size()));
  return index_.find(detail::asked_name(name));
}

// Element i belongs to entry i, and nullopt means its size could not be told. Should the pass
// throw, call_once does not count it as done and the next call runs it again.
const std::vector<std::optional<std::uint64_t>>& package::state::restored_sizes() const {
  std::call_once(sizes_once_, [this] {
    const std::size_t n = index_.size();
    sizes_.resize(n);
    // Outside pak2 the content is the stored bytes themselves, so its size is the stored size,
    // given only for entries that lie within the data area.
    if (format() != kvpak::format::pak2) {
      for (std::size_t i = 0; i < n; ++i)
        if (holds(index_.offset(i), index_.stored_size(i))) sizes_[i] = index_.stored_size(i);
    } else {
      detail::learn_restored_sizes(*source_, index_, data_end_, sizes_);
    }
    // Set last, with release, because known_size looks at this flag instead of going through
    // call_once.
    sizes_learnt_.store(true, std::memory_order_release);
  });
  return sizes_;
}

// Never starts the size pass, so reading one entry does not cost a walk over all of them.
std::optional<std::uint64_t> package::state::known_size(const entry& e) const {
  if (!sizes_learnt_.load(std::memory_order_acquire) || e.index >= index_.size()) return std::nullopt;
  // The caller's entry may come from another package or have been altered. Its index is trusted
  // only when offset and stored size match that row; otherwise the size counts as unknown.
  if (index_.offset(e.index) != e.offset || index_.stored_size(e.index) != e.stored_size) return std::nullopt;
  return sizes_[e.index];
}

package package::from_source(std::shared_ptr<const source> from) {
  if (!from) throw error(errc::invalid_argument, "no source was given to read the package from");
  // The index is read and checked while this function still holds the source; both move into the
  // state only afterwards.
  detail::stored_index index(*from);
  const std::optional<refusal> fault = detail::check_layout(index);
  if (fault) throw error(errc::refused, std::string("the package ") + describe(*fault));
  return package(std::make_shared<const state>(std::move(from), std::move(index)));
}

package package::open(const std::filesystem::path& path) {
  std::error_code ec;
  std::string why;
  auto file = std::make_shared<const detail::file_source>(path, ec, why);
  // The source reports a failed opening through ec and why, so that case is thrown here, while
  // faults in the package itself come from from_source below.
  if (ec) throw error(ec, path_words(path) + ": " + why);
  try {
    return from_source(std::move(file));
  } catch (const error& e) {
    // The code stays the same and only the message gains the path, since from_source knows no file
    // name.
    throw error(e.code(), path_words(path) + ": " + detail::words_of(e));
  }
}

package package::from_memory(const void* data, std::size_t size) {
  return from_source(std::make_shared<const detail::memory_source>(data, size));
}

package package::open(const std::filesystem::path& path, std::error_code& ec) noexcept {
  return detail::reporting<package>(ec, [&] { return open(path); });
}
package package::from_memory(const void* data, std::size_t size, std::error_code& ec) noexcept {
  return detail::reporting<package>(ec, [&] { return from_memory(data, size); });
}
package package::from_source(std::shared_ptr<const source> from, std::error_code& ec) noexcept {
  return detail::reporting<package>(ec, [&] { return from_source(std::move(from)); });
}

package::package() = default;
package::package(std::shared_ptr<const state> s) : state_(std::move(s)) {}
package::~package() = default;

// A package without a state acts as an empty, uncompressed one: pak0, size 0 and no entries.
kvpak::format package::format() const { return state_ ? state_->format() : kvpak::format::pak0; }
bool package::compressed() const { return format() == kvpak::format::pak2; }
std::uint64_t package::size() const { return state_ ? state_->size() : 0; }
std::uint64_t package::data_offset() const { return state_ ? state_->data_offset() : 0; }

const entry_list& package::entries() const {
  static const entry_list none(nullptr);
  return state_ ? state_->entries() : none;
}

// The pointer leads into the state's records, so asking again for the same entry gives the same
// address, valid while the state lives.
const entry* package::find(std::string_view name) const {
  if (!state_) return nullptr;
  const std::uint32_t i = state_->find(name);
  return i == detail::no_entry ? nullptr : &state_->record(i);
}

std::size_t entry_list::size() const noexcept { return state_ ? state_->index().size() : 0; }
// Makes no range check: i must be below size(), which no index is for an empty list.
const entry& entry_list::operator[](std::size_t i) const { return state_->record(i); }
const entry& entry_list::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("kvpak::entry_list::at: no entry " + std::to_string(i));
  return state_->record(i);
}
// Leaves no record behind in the state, unlike operator[] and at, which keep each entry they make
// until the state goes.
entry entry_list::copy(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("kvpak::entry_list::copy: no entry " + std::to_string(i));
  return state_->copy(i);
}
// These four read the index directly and make no entry. Like operator[], they need i below size().
std::u16string_view entry_list::exact_name(std::size_t i) const { return state_->index().name(i); }
std::uint32_t entry_list::offset(std::size_t i) const { return state_->index().offset(i); }
std::uint32_t entry_list::stored_size(std::size_t i) const { return state_->index().stored_size(i); }
std::optional<std::uint32_t> entry_list::stored_hash(std::size_t i) const { return state_->index().stored_hash(i); }

std::vector<std::byte> package::read(std::string_view name) const {
  const entry* e = find(name);
  if (!e) throw error(errc::not_found, "no entry named '" + std::string(name) + "'");
  return read(*e);
}

std::vector<std::byte> package::read(const entry& e) const {
  if (!state_) throw error(errc::not_found, entry_words(e) + ": the package is empty");
  // Comes before any buffer is sized from e.stored_size, since the entry is the caller's and may
  // hold any values.
  if (!state_->holds(e))
    throw error(errc::entry_damaged, entry_words(e) + ": its bytes lie outside the package's data area");
  const source& bytes = state_->bytes();
  if (!compressed()) {
    std::vector<std::byte> content(e.stored_size);
    // An empty entry asks the source for nothing: a caller's source need not take a null buffer.
    if (content.empty()) return content;
    if (bytes.read_at(e.offset, content.data(), content.size()) != content.size())
      throw error(errc::entry_damaged, entry_words(e) + ": the package ends before its bytes do");
    return content;
  }
  // An empty pak2 entry has no stored bytes to restore, so it gives empty content at once.
  if (e.stored_size == 0) return {};
  // The stored bytes come in one read and are restored with states kept from one call to the
  // next; with the restored size known, straight into the content's own buffer.
  const detail::scratch_loan scratch;
  unsigned char* stored = scratch->stored_room(e.stored_size);
  if (bytes.read_at(e.offset, stored, e.stored_size) != e.stored_size)
    throw error(errc::entry_damaged, entry_words(e) + ": the package ends before its bytes do");
  // Restoring knows nothing of entries, so its errors are thrown again with the entry's name in
  // front and the same code.
  try {
    if (const auto size = state_->known_size(e)) return detail::restore_exact(*scratch, stored, e.stored_size, *size);
    return detail::restore_whole(*scratch, stored, e.stored_size);
  } catch (const error& failure) {
    throw error(failure.code(), entry_words(e) + ": " + detail::words_of(failure));
  }
}

// Gives nullopt when the content is longer than at_most, and throws when the entry is damaged, so
// the two cases stay apart.
std::optional<std::vector<std::byte>> package::read_whole(const entry& e, std::size_t at_most) const {
  if (!state_) throw error(errc::not_found, entry_words(e) + ": the package is empty");
  if (!state_->holds(e))
    throw error(errc::entry_damaged, entry_words(e) + ": its bytes lie outside the package's data area");
  if (!compressed()) {
    // With at_most 100, a stored size of 100 is read and 101 gives nullopt before any byte is
    // fetched.
    if (e.stored_size > at_most) return std::nullopt;
    return read(e);
  }
  // An empty vector rather than nullopt: empty content fits even when at_most is 0.
  if (e.stored_size == 0) return std::vector<std::byte>();
  const detail::scratch_loan scratch;
  unsigned char* stored = scratch->stored_room(e.stored_size);
  if (state_->bytes().read_at(e.offset, stored, e.stored_size) != e.stored_size)
    throw error(errc::entry_damaged, entry_words(e) + ": the package ends before its bytes do");
  try {
    // With the size learnt, straight into the content's own buffer; else into the scratch's,
    // which keeps its room from one entry to the next, and copied out at the length found.
    if (const auto size = state_->known_size(e)) {
      // A learnt size settles the limit without restoring anything.
      if (*size > at_most) return std::nullopt;
      return detail::restore_exact(*scratch, stored, e.stored_size, *size);
    }
    const auto restored = detail::restore_bounded(*scratch, stored, e.stored_size, at_most);
    if (!restored) return std::nullopt;
    const auto* begin = reinterpret_cast<const std::byte*>(scratch->out.get());
    // The copy is made while the loan still holds; the scratch's buffer is reused for other
    // entries afterwards.
    return std::vector<std::byte>(begin, begin + *restored);
  } catch (const error& failure) {
    throw error(failure.code(), entry_words(e) + ": " + detail::words_of(failure));
  }
}

std::optional<std::vector<std::byte>> package::read_whole(const entry& e, std::size_t at_most,
                                                          std::error_code& ec) const {
  return detail::reporting<std::optional<std::vector<std::byte>>>(ec, [&] { return read_whole(e, at_most); });
}

// Besides giving the sizes, the first call lets later pak2 reads restore into a buffer of the
// exact length.
const std::vector<std::optional<std::uint64_t>>& package::restored_sizes() const {
  static const std::vector<std::optional<std::uint64_t>> none;
  return state_ ? state_->restored_sizes() : none;
}

std::vector<std::byte> package::read(std::string_view name, std::error_code& ec) const {
  return detail::reporting<std::vector<std::byte>>(ec, [&] { return read(name); });
}
std::vector<std::byte> package::read(const entry& e, std::error_code& ec) const {
  return detail::reporting<std::vector<std::byte>>(ec, [&] { return read(e); });
}

}  // namespace kvpak
