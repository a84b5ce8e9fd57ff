/*
 * Answers questions about a package's names, layout and stored bytes, including packages that
 * readers refuse. A source is parsed into a package::state that package_index shares with the
 * package objects it makes; the layout check runs only when refused() or open_package() is called.
 * Name queries bring the asked name to one form before searching the state. Stream checks go
 * through a stream_checker, which keeps its buffers and a run of neighbouring entries' bytes from
 * one call to the next, so that going through entries in index order needs fewer reads. An index
 * without a state answers as an empty pak0 package.
 */
#include "kvpak/inspect.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "package/entry_names.h"
#include "package/formats.h"
#include "package/entry_table_key.h"
#include "package/index_reader.h"
#include "package/name_hash.h"
#include "package/name_shards.h"
#include "package/package_state.h"
#include "package/reporting.h"
#include "package/restore.h"
#include "package/sources.h"

namespace kvpak {

std::array<unsigned char, magic_size> magic_of(format f) { return detail::magic_for(f).bytes; }

// `magic` must point to magic_size readable bytes; it is copied whole and not treated as a text
// that ends at a zero.
std::optional<format> format_of_magic(const unsigned char* magic) {
  format_magic m;
  std::copy(magic, magic + magic_size, m.bytes.begin());
  return detail::format_of(m);
}

const char* format_name(format f) {
  return detail::with_format(f, [](auto tag) { return decltype(tag)::name; });
}

std::optional<format> format_from_name(std::string_view name) {
  // The comparison is exact, so "pak1" is found and "PAK1" is not.
  for (const format f : {format::pak0, format::pak1, format::pak2})
    if (name == format_name(f)) return f;
  return std::nullopt;
}

std::uint32_t name_hash(std::u16string_view name) { return detail::name_hash(name); }

// Keeps the length and folds units after a zero unit too, unlike name_hash, which stops there.
std::u16string folded_name(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& u : out) u = detail::fold_ascii(u);
  return out;
}

namespace {

// The name a reader looks up when asked for `name`: '/' taken for '\', up to the first zero unit.
std::u16string asked_form(std::u16string_view name) {
  // Without a zero unit find gives npos, and substr then takes the whole name.
  std::u16string asked(name.substr(0, name.find(u'\0')));
  std::replace(asked.begin(), asked.end(), u'/', u'\\');
  return asked;
}

}  // namespace

// Only the asked name has its slashes turned. Asking for "a/b" matches a stored "A\B", while a
// stored "a/b" matches nothing, as no asked form still holds a '/'.
bool names_match(std::u16string_view asked, std::u16string_view stored) {
  return detail::names_equal(asked_form(asked).c_str(), std::u16string(stored.substr(0, stored.find(u'\0'))).c_str());
}

const char* describe(refusal r) {
  switch (r) {
    case refusal::bytes_after_empty_index: return "has bytes after its empty index";
    case refusal::first_not_after_index: return "has a first entry that does not begin right after the index";
    case refusal::last_past_end: return "has a last entry that ends past the end of the file";
  }
  // Reached only by a value that is none of the enumerators.
  return "does not fit its file";
}

class stream_checker::impl {
 public:
  detail::content_check content;
  detail::stream_check_buffers buffers;
  // The stored bytes of consecutive entries, read at once for checks that go through a package
  // in index order, and the source they were read from (kept alive while they are held).
  std::shared_ptr<const source> run_from;
  std::uint64_t run_offset = 0;
  std::size_t run_size = 0;
  std::unique_ptr<unsigned char[]> run;
  std::size_t run_capacity = 0;

  // Both ends are compared in 64 bits, so an entry near 4 GiB does not wrap. With a run at 100 of
  // 50 bytes, an entry at 120 of 30 bytes is held and one of 31 is not.
  bool holds(const std::shared_ptr<const source>& from, const entry& e) const {
    return run_from == from && e.offset >= run_offset && e.offset + std::uint64_t{e.stored_size} <= run_offset + run_size;
  }
};

namespace {

// The most stored bytes a checker reads at once for entries that follow one another.
constexpr std::uint64_t run_bytes = std::uint64_t{1} << 20;

}  // namespace

stream_checker::stream_checker() : impl_(std::make_unique<impl>()) {}
stream_checker::stream_checker(stream_checker&&) noexcept = default;
stream_checker& stream_checker::operator=(stream_checker&&) noexcept = default;
// Defaulted here, where impl is a complete type, as destroying the unique_ptr to it requires.
stream_checker::~stream_checker() = default;

bool stream_checker::restores_to(const void* stored, std::size_t stored_size, const void* content, std::size_t size) {
  return impl_->content.restores_to(static_cast<const unsigned char*>(stored), stored_size,
                                    static_cast<const unsigned char*>(content), size);
}

package_index package_index::from_source(std::shared_ptr<const source> from) {
  // A statement of its own, so that the index is parsed before the next line moves `from` away.
  // `from` must not be null.
  detail::stored_index index(*from);
  return package_index(std::make_shared<const package::state>(std::move(from), std::move(index)));
}

package_index package_index::open(const std::filesystem::path& path, std::error_code& ec, std::string& why) noexcept {
  why.clear();
  auto file = std::make_shared<const detail::file_source>(path, ec, why);
  // The file could not be opened; `ec` and `why` already say so, and an empty index goes back.
  if (ec) return {};
  return detail::reporting<package_index>(ec, [&] {
    try {
      return from_source(std::move(file));
    } catch (const error& e) {
      // The words are saved before the exception goes on to `reporting`, since an error code alone
      // would lose them.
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
  // Lack of memory comes back from the noexcept overload as a code and is turned into
  // std::bad_alloc again, so callers of the throwing form can catch it as such.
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

const entry_list& package_index::entries() const { return package(state_).entries(); }

// The same rule as for a freshly parsed index, applied to the state's records. The empty case
// comes first because n - 1 needs at least one entry.
std::optional<refusal> package_index::refused() const {
  const entry_list& all = entries();
  const std::size_t n = all.size();
  if (n == 0) return detail::check_layout(0, 0, 0, 0, data_offset(), size());
  return detail::check_layout(n, all.offset(0), all.offset(n - 1), all.stored_size(n - 1), data_offset(), size());
}

package package_index::open_package() const {
  // from_source accepts an index whose entries do not fit the file, so the layout is checked here,
  // before a package is handed out.
  if (const auto r = refused()) throw error(errc::refused, std::string("the package ") + describe(*r));
  return package(state_);
}

const entry* package_index::find(std::string_view name) const { return package(state_).find(name); }

const entry* package_index::find(std::u16string_view name) const {
  if (!state_) return nullptr;
  const std::uint32_t i = state_->find_stored(asked_form(name));
  return i == detail::no_entry ? nullptr : &state_->record(i);
}

std::optional<std::size_t> package_index::position(std::u16string_view name) const {
  if (!state_) return std::nullopt;
  const std::uint32_t i = state_->find_stored(asked_form(name));
  return i == detail::no_entry ? std::nullopt : std::optional<std::size_t>(i);
}

// Walks the whole index instead of the lookup table, so it also gives the entries that find()
// passes over because another has the same name, in index order.
std::vector<std::size_t> package_index::named(std::u16string_view name) const {
  std::vector<std::size_t> out;
  const entry_list& all = entries();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (names_match(name, all.exact_name(i))) out.push_back(i);
  return out;
}

// Tells whether asking for entry i's own name leads back to entry i, and if not, why. `instead`
// holds whatever entry the lookup did reach, and stays empty when it reached none.
name_lookup package_index::lookup(std::size_t i) const {
  using outcome = name_lookup::outcome;
  const entry_list& all = entries();
  if (i >= all.size()) throw std::out_of_range("kvpak::package_index::lookup: no entry " + std::to_string(i));
  const std::u16string_view name = all.exact_name(i);
  name_lookup found;
  // A shortcut for the ordinary case, which needs no copy of the name.
  if (state_->index().finds_itself(i)) {
    found.instead = i;
    return found;
  }
  const std::uint32_t got = state_->find_stored(asked_form(name));
  if (got != detail::no_entry) found.instead = got;
  if (got == i) return found;
  // The causes are tried in order, and the first that applies is reported. A name with both a zero
  // unit and a slash counts as holds_nul. If entries 3 and 7 are both "a.txt" with correct hashes
  // and the lookup gives 7, entry 3 gets later_entry with `instead` 7.
  if (name.find(u'\0') != std::u16string_view::npos)
    found.result = outcome::holds_nul;
  else if (name.find(u'/') != std::u16string_view::npos)
    found.result = outcome::holds_slash;
  else if (const auto hash = state_->index().stored_hash(i); hash && *hash != name_hash(name))
    found.result = outcome::hash_mismatch;
  else
    found.result = got != detail::no_entry ? outcome::later_entry : outcome::not_found;
  return found;
}

// For each entry, the first entry before it with the same folded name, or nothing. Names "A", "b",
// "a", "A" give nothing, nothing, 0, 0: the last points to 0 and not to 2, because only the first
// of a name is filed.
std::vector<std::optional<std::size_t>> package_index::earlier_equal_names() const {
  const entry_list& all = entries();
  const std::size_t n = all.size();
  std::vector<std::optional<std::size_t>> earlier(n);
  // The first entry of each whole name (NUL units and all) with letters folded, filed under a
  // hash of the folded name: no copy of any name is made.
  const detail::table_seed& seed = detail::process_table_seed();
  detail::name_shards firsts;
  // `false` files from the first record on, which makes the filed one the earliest. The callbacks
  // run on several threads, but each writes only its own element of `earlier`, so no lock is
  // needed.
  firsts.make(
      n, false,
      [&](std::size_t i) -> std::optional<std::uint32_t> {
        detail::key_mixer mixer(seed);
        // Folded as in the comparison below; names that compare equal must get equal keys, or they
        // would never meet in one shard.
        for (const char16_t u : all.exact_name(i)) mixer.add(detail::fold_ascii(u));
        return mixer.key();
      },
      [&](std::size_t a, std::size_t b) {
        // Different names can share a key, so the units decide. The lengths are compared first
        // because zero units count as part of the name here.
        const std::u16string_view x = all.exact_name(a), y = all.exact_name(b);
        if (x.size() != y.size()) return false;
        for (std::size_t k = 0; k < x.size(); ++k)
          if (detail::fold_ascii(x[k]) != detail::fold_ascii(y[k])) return false;
        return true;
      },
      [](std::size_t) {}, [&](std::size_t i, std::size_t first) { earlier[i] = first; });
  return earlier;
}

bool package_index::in_data_area(const entry& e) const { return state_ && state_->holds(e); }

// Copies up to `size` stored bytes from position `at` within the entry and returns how many were
// read. For an entry of 100 bytes, at 90 with size 50 asks for 10, or fewer if the file ends
// sooner.
std::size_t package_index::read_stored(const entry& e, std::uint64_t at, void* buffer, std::size_t size) const {
  if (!state_ || at >= e.stored_size) return 0;
  const std::uint64_t from = std::uint64_t{e.offset} + at;
  if (from >= state_->size()) return 0;
  // Neither difference can wrap, as the two checks above have returned for an `at` past the entry
  // and a start past the file.
  size = static_cast<std::size_t>(std::min<std::uint64_t>({size, e.stored_size - at, state_->size() - from}));
  if (size == 0) return 0;
  return state_->bytes().read_at(from, buffer, size);
}

stream_check package_index::check_stream(const entry& e, stream_checker& checker) const {
  // An empty entry has no stream to check and counts as unreadable; restored_size() handles that
  // case before calling.
  if (!state_ || e.stored_size == 0 || std::uint64_t{e.offset} + e.stored_size > state_->size()) {
    stream_check unreadable;
    unreadable.result = stream_check::outcome::unreadable;
    return unreadable;
  }
  stream_checker::impl& c = *checker.impl_;
  // Asked twice on purpose: a miss tries to read a new run from this entry on, and only if that
  // leaves nothing usable is the entry read from the package itself.
  if (!c.holds(state_->shared_bytes(), e)) read_run(e, c);
  if (c.holds(state_->shared_bytes(), e)) {
    const detail::memory_source run(c.run.get(), c.run_size);
    // Offsets within the run count from its start: an entry at 5000 in a run that begins at 4096
    // is checked at 904.
    return detail::check_stored_stream(run, e.offset - c.run_offset, e.stored_size, c.buffers);
  }
  return detail::check_stored_stream(state_->bytes(), e.offset, e.stored_size, c.buffers);
}

// Reads into the checker, with one read, the stored bytes of record `e` and of the records after
// it whose bytes follow on, up to run_bytes: checking millions of small entries in index order
// then costs a read for many of them. Leaves nothing held for an entry that is not this
// package's record, has no followers, or whose bytes cannot be read so (the check reads them
// itself and says why).
void package_index::read_run(const entry& e, stream_checker::impl& c) const {
  // Dropped before anything else, so that holds() is false after each early return and while the
  // buffer is being overwritten.
  c.run_from.reset();
  const detail::stored_index& records = state_->index();
  // `e` comes from the caller, and its index is trusted only if the record there has the same
  // offset and size.
  if (e.index >= records.size() || records.offset(e.index) != e.offset || records.stored_size(e.index) != e.stored_size)
    return;
  std::uint64_t end = std::uint64_t{e.offset} + e.stored_size;
  std::size_t next = e.index + 1;
  // Records at 1000 of 200 bytes, at 1200 of 300 and at 1600 give a run from 1000 to 1500; the gap
  // ends it.
  for (; next < records.size() && records.offset(next) == end; ++next) {
    const std::uint64_t next_end = end + records.stored_size(next);
    if (next_end - e.offset > run_bytes || next_end > state_->size()) break;
    end = next_end;
  }
  // A lone entry gains nothing from the buffer. This also covers one larger than run_bytes by
  // itself, unless empty records follow, as those are weighed against the same limit.
  if (next == e.index + 1) return;
  const auto size = static_cast<std::size_t>(end - e.offset);
  if (c.run_capacity < size) {
    c.run.reset();
    c.run = std::make_unique_for_overwrite<unsigned char[]>(size);
    c.run_capacity = size;
  }
  try {
    if (state_->bytes().read_at(e.offset, c.run.get(), size) != size) return;
  } catch (const error&) {
    return;
  }
  // Set only once all bytes have arrived, since this pointer is what makes the run count as held.
  c.run_from = state_->shared_bytes();
  c.run_offset = e.offset;
  c.run_size = size;
}

// The size of the entry's content once restored. For a compressed entry the whole stream is
// checked to learn it, so the cost grows with the entry.
std::uint64_t package_index::restored_size(const entry& e, stream_checker& checker) const {
  const std::string words = "entry '" + e.name + "': ";
  if (!state_ || !state_->holds(e)) throw error(errc::entry_damaged, words + "its bytes lie outside the package's data area");
  // Without streams the stored bytes are the content, so the stored size is the answer.
  if (!stores_streams(format()) || e.stored_size == 0) return e.stored_size;
  const stream_check c = check_stream(e, checker);
  switch (c.result) {
    case stream_check::outcome::complete:
    // Bytes after the end of the stream do not change what it restores to, so the size still
    // stands.
    case stream_check::outcome::extra_bytes: return c.restored;
    case stream_check::outcome::too_large: throw error(errc::too_large, words + "it restores to more than 4 GiB - 1 bytes");
    case stream_check::outcome::unreadable: throw error(errc::io_error, words + "its stored bytes cannot be read");
    default: throw error(errc::entry_damaged, words + "its zlib stream is damaged");
  }
}

}  // namespace kvpak
