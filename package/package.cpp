#include "kvpak/package.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <thread>

#include "package/entry_names.h"
#include "package/reporting.h"
#include "package/package_state.h"
#include "package/restore.h"
#include "package/sources.h"
#include "platform/processors.h"
#include "ult/object_pool.h"

namespace kvpak {
namespace {

std::string entry_words(const entry& e) { return "entry '" + e.name + "'"; }

std::string path_words(const std::filesystem::path& path) {
  return detail::shown_name(detail::platform_path(path));
}

// What reading whole entries keeps from one call to the next, shared by every package: a call
// borrows one, so reading many small entries costs no allocation.
ult::object_pool<detail::restore_scratch> scratches;

// Lets go of a buffer grown for one large entry when the loan ends.
struct trim_on_return {
  detail::restore_scratch& scratch;
  ~trim_on_return() { scratch.trim(); }
};

}  // namespace

package::state::state(std::shared_ptr<const source> from, detail::parsed_index index)
    : source_(std::move(from)),
      format_(index.format),
      size_(index.file_size),
      data_offset_(index.data_offset),
      data_end_(std::min<std::uint64_t>(index.file_size, 0xFFFFFFFFu)),
      table_(std::move(index.table)),
      entries_(detail::records_of(table_)) {}

const entry* package::state::find(std::string_view name) const {
  // Most names asked for are short and ASCII: folded on the stack in one pass, they cost no
  // allocation and no decoding.
  char16_t folded[256];
  std::uint32_t i;
  if (name.size() <= std::size(folded) && detail::folded_ascii_name(name, folded)) {
    const auto length = static_cast<std::uint32_t>(name.size());
    i = std::visit([&](const auto& table) { return table.find_folded(folded, length); }, table_);
  } else {
    const std::u16string asked = detail::asked_name(name);
    i = std::visit([&](const auto& table) { return table.find(asked.c_str()); }, table_);
  }
  return i == detail::no_entry ? nullptr : &entries_[i];
}

const std::vector<std::optional<std::uint64_t>>& package::state::restored_sizes() const {
  std::call_once(sizes_once_, [this] {
    sizes_.resize(entries_.size());
    if (format_ != kvpak::format::pak2) {
      for (std::size_t i = 0; i < entries_.size(); ++i)
        if (holds(entries_[i])) sizes_[i] = entries_[i].stored_size;
    } else {
      // Every stream restored to be counted, each on whichever thread takes it next; nothing
      // restored is kept. An entry that fails gets no size: reading it tells why.
      std::atomic<std::size_t> next{0};
      auto count = [&] {
        const auto scratch = scratches.borrow();
        trim_on_return keep_small{*scratch};
        for (std::size_t i; (i = next.fetch_add(1)) < entries_.size();) {
          const entry& e = entries_[i];
          if (!holds(e)) continue;
          if (e.stored_size == 0) {
            sizes_[i] = 0;
            continue;
          }
          try {
            unsigned char* stored = scratch->stored_room(e.stored_size);
            if (source_->read_at(e.offset, stored, e.stored_size) == e.stored_size)
              sizes_[i] = detail::count_restored(*scratch, stored, e.stored_size);
          } catch (const error&) {
          } catch (const std::bad_alloc&) {
          }
        }
      };
      const unsigned threads =
          static_cast<unsigned>(std::min<std::size_t>(platform::usable_processors(), entries_.size()));
      std::vector<std::jthread> helpers;
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(count);
      count();
    }
    sizes_learnt_.store(true, std::memory_order_release);
  });
  return sizes_;
}

std::optional<std::uint64_t> package::state::known_size(const entry& e) const {
  if (!sizes_learnt_.load(std::memory_order_acquire) || e.index >= entries_.size()) return std::nullopt;
  const entry& mine = entries_[e.index];
  if (mine.offset != e.offset || mine.stored_size != e.stored_size) return std::nullopt;
  return sizes_[e.index];
}

const entry* package::state::find_stored(const char16_t* name) const {
  const std::uint32_t i = std::visit([&](const auto& table) { return table.find(name); }, table_);
  return i == detail::no_entry ? nullptr : &entries_[i];
}

package package::from_source(std::shared_ptr<const source> from) {
  if (!from) throw error(errc::invalid_argument, "no source was given to read the package from");
  detail::parsed_index index = detail::parse_index(*from);
  if (const std::optional<refusal> fault = detail::check_layout(index))
    throw error(errc::refused, std::string("the package ") + describe(*fault));
  return package(std::make_shared<const state>(std::move(from), std::move(index)));
}

package package::open(const std::filesystem::path& path) {
  std::error_code ec;
  std::string why;
  auto file = std::make_shared<const detail::file_source>(path, ec, why);
  if (ec) throw error(ec, path_words(path) + ": " + why);
  try {
    return from_source(std::move(file));
  } catch (const error& e) {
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

kvpak::format package::format() const { return state_ ? state_->format() : kvpak::format::pak0; }
bool package::compressed() const { return format() == kvpak::format::pak2; }
std::uint64_t package::size() const { return state_ ? state_->size() : 0; }
std::uint64_t package::data_offset() const { return state_ ? state_->data_offset() : 0; }

const std::vector<entry>& package::entries() const {
  static const std::vector<entry> none;
  return state_ ? state_->entries() : none;
}

const entry* package::find(std::string_view name) const { return state_ ? state_->find(name) : nullptr; }

std::vector<std::byte> package::read(std::string_view name) const {
  const entry* e = find(name);
  if (!e) throw error(errc::not_found, "no entry named '" + std::string(name) + "'");
  return read(*e);
}

std::vector<std::byte> package::read(const entry& e) const {
  if (!state_) throw error(errc::not_found, entry_words(e) + ": the package is empty");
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
  if (e.stored_size == 0) return {};
  // The stored bytes come in one read and are restored with states kept from one call to the
  // next; with the restored size known, straight into the content's own buffer.
  const auto scratch = scratches.borrow();
  trim_on_return keep_small{*scratch};
  unsigned char* stored = scratch->stored_room(e.stored_size);
  if (bytes.read_at(e.offset, stored, e.stored_size) != e.stored_size)
    throw error(errc::entry_damaged, entry_words(e) + ": the package ends before its bytes do");
  try {
    if (const auto size = state_->known_size(e)) return detail::restore_exact(*scratch, stored, e.stored_size, *size);
    return detail::restore_whole(*scratch, stored, e.stored_size);
  } catch (const error& failure) {
    throw error(failure.code(), entry_words(e) + ": " + detail::words_of(failure));
  }
}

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
