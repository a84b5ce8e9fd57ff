/// @file
/// What a checking tool needs beyond reading: every index record as it is stored, how a reader's
/// lookup fares for each of them and why, the stored bytes of an entry, what a pak2 entry's
/// stream restores to and whether it is sound, and the facts of the format itself.
///
///     kvpak::package_index index = kvpak::package_index::open("assets.dat");
///     if (auto why = index.refused()) ...;              // readers refuse the package as a whole
///     kvpak::stream_checker checker;
///     for (const kvpak::entry& e : index.entries()) {
///       kvpak::name_lookup found = index.lookup(e.index);  // does a reader get it by its name?
///       kvpak::stream_check s = index.check_stream(e, checker);  // pak2: does it restore in full?
///     }
///
/// A package_index opens packages that readers refuse (an entry past the end of the file, bytes
/// after an empty index), as long as its magic and index can be read at all.
///
/// Threads: every const call may run on any number of threads at once; a stream_checker serves
/// one thread at a time.
#ifndef KVPAK_INSPECT_H
#define KVPAK_INSPECT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <kvpak/entry.h>
#include <kvpak/error.h>
#include <kvpak/package.h>
#include <kvpak/source.h>

namespace kvpak {

/// @name The format's facts
/// @{

/// Bytes of the magic field at the start of every package: the format's text, then zeros.
constexpr std::size_t magic_size = 32;
/// Bytes of the entry count that begins the index.
constexpr std::size_t count_size = 4;
/// The largest position, offset, size or restored size the format can describe: offsets and
/// sizes are unsigned 32-bit numbers, so a package ends below 4 GiB and an entry restores to at
/// most this many bytes.
constexpr std::uint64_t most_bytes = 0xFFFFFFFFu;

/// The 32-byte magic field of `f`.
std::array<unsigned char, magic_size> magic_of(format f);
/// The format whose magic equals all 32 bytes at `magic`, or nothing: the one place that tells
/// formats apart.
std::optional<format> format_of_magic(const unsigned char* magic);
/// "pak0", "pak1", "pak2".
const char* format_name(format f);
/// The format of that name (as format_name() gives it), or nothing.
std::optional<format> format_from_name(std::string_view name);
/// Whether index records of `f` store a hash of the name (pak1, pak2).
constexpr bool stores_hash(format f) { return f != format::pak0; }
/// Whether entries of `f` are stored as zlib streams (pak2).
constexpr bool stores_streams(format f) { return f == format::pak2; }
/// Bytes of one index record of `f` whose name has `name_units` UTF-16 units.
constexpr std::uint64_t record_size(format f, std::uint64_t name_units) {
  return (stores_hash(f) ? 16 : 12) + 2 * name_units;
}
/// The hash a pak1 or pak2 record stores for `name`: 32-bit FNV-1 over its UTF-16 units with
/// 'A'..'Z' folded, up to its first zero unit.
std::uint32_t name_hash(std::u16string_view name);
/// `name` as names compare: 'A'..'Z' folded to 'a'..'z', nothing else (no locale).
std::u16string folded_name(std::u16string_view name);
/// Whether a reader asking for `asked` takes the stored name `stored` for it: '/' in `asked`
/// stands for '\', 'A'..'Z' compare equal to 'a'..'z', and both end at their first zero unit.
/// (A pak1 or pak2 record must also store its name's own hash to be found.)
bool names_match(std::u16string_view asked, std::u16string_view stored);
/// The most bytes zlib's default compression of `n` bytes can take (zlib's compressBound, in
/// 64 bits), which a pak2 entry's stored size never exceeds.
constexpr std::uint64_t stream_bound(std::uint64_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }
/// @}

/// Why readers refuse a package whose index they could read.
enum class refusal {
  bytes_after_empty_index,  ///< an index without entries must end the file
  first_not_after_index,    ///< the first entry must begin right after the index
  last_past_end,            ///< the last entry must end inside the file (its end taken in 32 bits)
};
/// The refusal in words that complete "the package ...".
const char* describe(refusal r);

/// How a reader asking for an entry by its own name fares.
struct name_lookup {
  /// How the lookup ends.
  enum class outcome {
    found,          ///< the reader gets this entry
    holds_nul,      ///< the name holds a NUL unit: readers see only the part before it
    holds_slash,    ///< the name holds '/', which readers take for '\'
    hash_mismatch,  ///< the stored hash is not the name's, so no lookup matches it
    later_entry,    ///< a later entry has the same name ignoring case, and readers get that one
    not_found,      ///< no entry answers the name at all
  };
  outcome result = outcome::found;  ///< how it ends
  /// The index of the entry a reader gets instead, when it gets one.
  std::optional<std::size_t> instead;
};

/// What restoring a pak2 entry's stored bytes shows.
struct stream_check {
  /// What the stream is.
  enum class outcome {
    complete,      ///< one zlib stream that fills the stored range and restores in full
    extra_bytes,   ///< a complete stream followed by other bytes; readers take the stream's content
    empty,         ///< a complete stream that restores to nothing, which readers take for damage
    too_large,     ///< it restores to more than most_bytes, which readers refuse
    bad_checksum,  ///< the restored bytes do not match the stream's Adler-32 checksum
    damaged,       ///< not a valid zlib stream (`detail` has zlib's words)
    cut_short,     ///< the stored bytes end before the stream does
    unreadable,    ///< the stored bytes cannot be read from the package
  };
  outcome result = outcome::complete;  ///< what it is
  std::uint64_t restored = 0;     ///< bytes restored before the check ended
  std::uint64_t extra_bytes = 0;  ///< bytes after the stream's end (outcome::extra_bytes)
  std::string detail;
  /// Whether readers deliver the entry (complete, or with bytes after the stream).
  bool readable() const { return result == outcome::complete || result == outcome::extra_bytes; }
};
/// The state that checks streams, kept from one check to the next so that checking many costs
/// no allocation; one thread at a time.
class stream_checker {
 public:
  stream_checker();
  stream_checker(stream_checker&&) noexcept;  ///< the checker moved from may only be destroyed or assigned to
  stream_checker& operator=(stream_checker&&) noexcept;  ///< the checker moved from may only be destroyed or assigned to
  ~stream_checker();

  /// Whether `stored` is one complete zlib stream, with nothing after it and a right checksum,
  /// that restores to exactly the `size` bytes at `content`. Stops at the first difference and
  /// holds no copy of a large content. Throws std::bad_alloc.
  bool restores_to(const void* stored, std::size_t stored_size, const void* content, std::size_t size);

  class impl;

 private:
  friend class package_index;
  std::unique_ptr<impl> impl_;
};

/// A package's index as stored, for packages readers refuse too.
class package_index {
 public:
  /// Opens the file at `path`. Throws kvpak::error: errc::not_found, errc::io_error,
  /// errc::not_a_package (unknown magic), errc::refused (an index the file cannot hold).
  static package_index open(const std::filesystem::path& path);
  /// The same; on failure sets `ec` and returns an empty index.
  static package_index open(const std::filesystem::path& path, std::error_code& ec) noexcept;
  /// The same, with the cause in `why`, without the path: the system's words when the file
  /// cannot be read, else what is wrong with the magic or the index.
  static package_index open(const std::filesystem::path& path, std::error_code& ec, std::string& why) noexcept;
  /// The index of the package read through `source` (see package::from_source()). Throws as open().
  static package_index from_source(std::shared_ptr<const source> source);
  /// The same; on failure sets `ec` and returns an empty index.
  static package_index from_source(std::shared_ptr<const source> source, std::error_code& ec) noexcept;
  /// The index of an opened package (shares its state).
  explicit package_index(const package& p);

  package_index();  ///< empty: no entries; the result of a failed open
  package_index(const package_index&) = default;  ///< shares the opened package
  package_index(package_index&&) noexcept = default;  ///< the index moved from is left empty
  package_index& operator=(const package_index&) = default;  ///< shares the opened package
  package_index& operator=(package_index&&) noexcept = default;  ///< the index moved from is left empty
  ~package_index();

  kvpak::format format() const;       ///< the format its magic names
  std::uint64_t size() const;         ///< the file's size
  std::uint64_t data_offset() const;  ///< the first byte after the index
  /// Every record in index order, exactly as stored.
  const entry_list& entries() const;

  /// Why readers refuse the package as a whole, or nothing when they open it.
  std::optional<refusal> refused() const;
  /// The package as readers open it. Throws kvpak::error (errc::refused) when they refuse it.
  package open_package() const;

  /// The record a reader asking for `name` (UTF-8, '/' or '\') gets, or null.
  const entry* find(std::string_view name) const;
  /// The same for a name in UTF-16 ('/' or '\' between folders), as the calling-order
  /// interface takes names.
  const entry* find(std::u16string_view name) const;
  /// The position in entries() of the record find(name) gives, without making the record: for
  /// walks that look up millions of names.
  std::optional<std::size_t> position(std::u16string_view name) const;
  /// Every record whose name a reader asking for `name` takes for it (names_match), whether a
  /// lookup finds it or not, in index order.
  std::vector<std::size_t> named(std::u16string_view name) const;
  /// How a reader asking for entry `i` by its own stored name fares.
  name_lookup lookup(std::size_t i) const;
  /// For each entry, the first earlier entry whose name is the same ignoring case, or nothing.
  std::vector<std::optional<std::size_t>> earlier_equal_names() const;
  /// Whether the entry's stored bytes lie inside the data area, where readers take them from.
  bool in_data_area(const entry& e) const;

  /// Copies up to `size` of the entry's stored bytes from `at` (counted from the entry's first
  /// stored byte) to `buffer`; returns how many, fewer only where the file or the entry ends.
  /// Throws kvpak::error (errc::io_error).
  std::size_t read_stored(const entry& e, std::uint64_t at, void* buffer, std::size_t size) const;
  /// Restores a pak2 entry's stream from the package a piece at a time, checking it. An entry
  /// with no stored bytes, or bytes outside the file, is outcome::unreadable.
  stream_check check_stream(const entry& e, stream_checker& checker) const;
  /// The size the entry restores to: its stored size for pak0 and pak1, the restored size of
  /// its stream for pak2. Throws kvpak::error as package::read does.
  std::uint64_t restored_size(const entry& e, stream_checker& checker) const;

 private:
  explicit package_index(std::shared_ptr<const package::state> s);
  void read_run(const entry& e, stream_checker::impl& c) const;
  std::shared_ptr<const package::state> state_;
};

}  // namespace kvpak

#endif  // KVPAK_INSPECT_H
