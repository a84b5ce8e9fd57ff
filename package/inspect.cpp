#include "kvpak/inspect.h"

#include <algorithm>
#include <unordered_map>

#include "package/entry_names.h"
#include "package/formats.h"
#include "package/index_reader.h"
#include "package/name_hash.h"
#include "package/package_state.h"
#include "package/reporting.h"
#include "package/restore.h"
#include "package/sources.h"

namespace kvpak {

std::array<unsigned char, magic_size> magic_of(format f) { return detail::magic_for(f).bytes; }

std::optional<format> format_of_magic(const unsigned char* magic) {
  format_magic m;
  std::copy(magic, magic + magic_size, m.bytes.begin());
  return detail::format_of(m);
}

const char* format_name(format f) {
  return detail::with_format(f, [](auto tag) { return decltype(tag)::name; });
}

std::optional<format> format_from_name(std::string_view name) {
  for (const format f : {format::pak0, format::pak1, format::pak2})
    if (name == format_name(f)) return f;
  return std::nullopt;
}

std::uint32_t name_hash(std::u16string_view name) {
  const std::u16string text(name.substr(0, name.find(u'\0')));
  return detail::name_hash(text.c_str());
}

std::u16string folded_name(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& u : out) u = detail::fold_ascii(u);
  return out;
}

namespace {

// The name a reader looks up when asked for `name`: '/' taken for '\', up to the first zero unit.
std::u16string asked_form(std::u16string_view name) {
  std::u16string asked(name.substr(0, name.find(u'\0')));
  std::replace(asked.begin(), asked.end(), u'/', u'\\');
  return asked;
}

}  // namespace

bool names_match(std::u16string_view asked, std::u16string_view stored) {
  return detail::names_equal(asked_form(asked).c_str(), std::u16string(stored.substr(0, stored.find(u'\0'))).c_str());
}

const char* describe(refusal r) {
  switch (r) {
    case refusal::bytes_after_empty_index: return "has bytes after its empty index";
    case refusal::first_not_after_index: return "has a first entry that does not begin right after the index";
    case refusal::last_past_end: return "has a last entry that ends past the end of the file";
  }
  return "does not fit its file";
}

class stream_checker::impl {
 public:
  detail::content_check content;
  detail::stream_check_buffers buffers;
};

stream_checker::stream_checker() : impl_(std::make_unique<impl>()) {}
stream_checker::stream_checker(stream_checker&&) noexcept = default;
stream_checker& stream_checker::operator=(stream_checker&&) noexcept = default;
stream_checker::~stream_checker() = default;

bool stream_checker::restores_to(const void* stored, std::size_t stored_size, const void* content, std::size_t size) {
  return impl_->content.restores_to(static_cast<const unsigned char*>(stored), stored_size,
                                    static_cast<const unsigned char*>(content), size);
}

package_index package_index::from_source(std::shared_ptr<const source> from) {
  detail::parsed_index index = detail::parse_index(*from);
  return package_index(std::make_shared<const package::state>(std::move(from), std::move(index)));
}

package_index package_index::open(const std::filesystem::path& path, std::error_code& ec, std::string& why) noexcept {
  why.clear();
  auto file = std::make_shared<const detail::file_source>(path, ec, why);
  if (ec) return {};
  return detail::reporting<package_index>(ec, [&] {
    try {
      return from_source(std::move(file));
    } catch (const error& e) {
      why = detail::words_of(e);
      throw;
    } catch (const std::bad_alloc&) {
      why = "out of memory";
      throw;
    }
  });
}

package_index package_index::open(const std::filesystem::path& path) {
  std::error_code ec;
  std::string why;
  package_index index = open(path, ec, why);
  if (ec == std::errc::not_enough_memory) throw std::bad_alloc();
  if (ec) throw error(ec, detail::shown_name(detail::platform_path(path)) + ": " + why);
  return index;
}

package_index package_index::open(const std::filesystem::path& path, std::error_code& ec) noexcept {
  std::string why;
  return open(path, ec, why);
}
package_index package_index::from_source(std::shared_ptr<const source> from, std::error_code& ec) noexcept {
  return detail::reporting<package_index>(ec, [&] { return from_source(std::move(from)); });
}

package_index::package_index(const package& p) : state_(p.state_) {}
package_index::package_index() = default;
package_index::package_index(std::shared_ptr<const package::state> s) : state_(std::move(s)) {}
package_index::~package_index() = default;

format package_index::format() const { return state_ ? state_->format() : format::pak0; }
std::uint64_t package_index::size() const { return state_ ? state_->size() : 0; }
std::uint64_t package_index::data_offset() const { return state_ ? state_->data_offset() : 0; }

const std::vector<entry>& package_index::entries() const {
  static const std::vector<entry> none;
  return state_ ? state_->entries() : none;
}

std::optional<refusal> package_index::refused() const {
  const auto& all = entries();
  if (all.empty()) return detail::check_layout(0, 0, 0, 0, data_offset(), size());
  return detail::check_layout(all.size(), all.front().offset, all.back().offset, all.back().stored_size, data_offset(),
                              size());
}

package package_index::open_package() const {
  if (const auto r = refused()) throw error(errc::refused, std::string("the package ") + describe(*r));
  return package(state_);
}

const entry* package_index::find(std::string_view name) const { return state_ ? state_->find(name) : nullptr; }

const entry* package_index::find(std::u16string_view name) const {
  return state_ ? state_->find_stored(asked_form(name).c_str()) : nullptr;
}

std::vector<std::size_t> package_index::named(std::u16string_view name) const {
  std::vector<std::size_t> out;
  for (const entry& e : entries())
    if (names_match(name, e.exact_name)) out.push_back(e.index);
  return out;
}

name_lookup package_index::lookup(std::size_t i) const {
  using outcome = name_lookup::outcome;
  const entry& e = entries().at(i);
  name_lookup found;
  const entry* got = find(std::u16string_view(e.exact_name));
  if (got) found.instead = got->index;
  if (got && got->index == i) return found;
  if (e.exact_name.find(u'\0') != std::u16string::npos)
    found.result = outcome::holds_nul;
  else if (e.exact_name.find(u'/') != std::u16string::npos)
    found.result = outcome::holds_slash;
  else if (e.stored_hash && *e.stored_hash != name_hash(e.exact_name))
    found.result = outcome::hash_mismatch;
  else
    found.result = got ? outcome::later_entry : outcome::not_found;
  return found;
}

std::vector<std::optional<std::size_t>> package_index::earlier_equal_names() const {
  const auto& all = entries();
  std::vector<std::optional<std::size_t>> earlier(all.size());
  std::unordered_map<std::u16string, std::size_t> first;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto [it, fresh] = first.emplace(folded_name(all[i].exact_name), i);
    if (!fresh) earlier[i] = it->second;
  }
  return earlier;
}

bool package_index::in_data_area(const entry& e) const { return state_ && state_->holds(e); }

std::size_t package_index::read_stored(const entry& e, std::uint64_t at, void* buffer, std::size_t size) const {
  if (!state_ || at >= e.stored_size) return 0;
  const std::uint64_t from = std::uint64_t{e.offset} + at;
  if (from >= state_->size()) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>({size, e.stored_size - at, state_->size() - from}));
  if (size == 0) return 0;
  return state_->bytes().read_at(from, buffer, size);
}

stream_check package_index::check_stream(const entry& e, stream_checker& checker) const {
  if (!state_ || e.stored_size == 0 || std::uint64_t{e.offset} + e.stored_size > state_->size()) {
    stream_check unreadable;
    unreadable.result = stream_check::outcome::unreadable;
    return unreadable;
  }
  return detail::check_stored_stream(state_->bytes(), e.offset, e.stored_size, checker.impl_->buffers);
}

std::uint64_t package_index::restored_size(const entry& e, stream_checker& checker) const {
  const std::string words = "entry '" + e.name + "': ";
  if (!state_ || !state_->holds(e)) throw error(errc::entry_damaged, words + "its bytes lie outside the package's data area");
  if (!stores_streams(format()) || e.stored_size == 0) return e.stored_size;
  const stream_check c = check_stream(e, checker);
  switch (c.result) {
    case stream_check::outcome::complete:
    case stream_check::outcome::extra_bytes: return c.restored;
    case stream_check::outcome::too_large: throw error(errc::too_large, words + "it restores to more than 4 GiB - 1 bytes");
    case stream_check::outcome::unreadable: throw error(errc::io_error, words + "its stored bytes cannot be read");
    default: throw error(errc::entry_damaged, words + "its zlib stream is damaged");
  }
}

}  // namespace kvpak
