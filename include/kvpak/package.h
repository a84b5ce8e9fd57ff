/// @file
/// An opened package: its index, and reads of its entries whole or streamed.
///
/// @code{.cpp}
/// kvpak::package pak = kvpak::package::open("assets.dat");
/// for (const kvpak::entry& e : pak.entries()) ...
/// for (std::size_t i = 0; i < pak.entries().size(); ++i) puts(pak.entries()[i].name.c_str());
/// std::vector<std::byte> bytes = pak.read("textures/stone.png");
/// @endcode
///
/// Threads: every const call (entries, find, read, open_entry) may be made from any number of
/// threads at once on one package. The index does not change after opening and the bytes are
/// read with positioned reads, so there is no shared file position and no lock on the way.
/// Copies of a package share its state; the last one to go closes the file.
///
/// Names: UTF-8, '/' or '\' between folders, ASCII letters in either case, exactly as every
/// reader of the format finds them (no other folding, no locale).
///
/// Limits: a package ends below 4 GiB (offsets and sizes are 32-bit); an entry restores to at
/// most 2^32 - 1 bytes.
#ifndef KVPAK_PACKAGE_H
#define KVPAK_PACKAGE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <kvpak/entry.h>
#include <kvpak/entry_reader.h>
#include <kvpak/error.h>
#include <kvpak/source.h>

namespace kvpak {

class entry_list;

/// An opened package: its index and the reads of its entries. Cheap to copy; copies share one
/// opened file (or memory, or source).
class package {
 public:
  /// Opens the package file at `path`. Throws kvpak::error: errc::not_found (no such file),
  /// errc::io_error (it cannot be read), errc::not_a_package, errc::refused.
  static package open(const std::filesystem::path& path);
  /// The same; on failure sets `ec` and returns an empty package (no entries).
  static package open(const std::filesystem::path& path, std::error_code& ec) noexcept;
  /// A package held in memory. The caller keeps the bytes alive and unchanged while the package
  /// or any of its readers lives.
  static package from_memory(const void* data, std::size_t size);
  /// The same; on failure sets `ec` and returns an empty package.
  static package from_memory(const void* data, std::size_t size, std::error_code& ec) noexcept;
  /// A package read through the caller's source, which it keeps alive as long as needed.
  static package from_source(std::shared_ptr<const source> source);
  /// The same; on failure sets `ec` and returns an empty package.
  static package from_source(std::shared_ptr<const source> source, std::error_code& ec) noexcept;

  package();  ///< empty: no entries; the result of a failed open
  package(const package&) = default;  ///< shares the opened package
  package(package&&) noexcept = default;  ///< the package moved from is left empty
  package& operator=(const package&) = default;  ///< shares the opened package
  package& operator=(package&&) noexcept = default;  ///< the package moved from is left empty
  ~package();

  kvpak::format format() const;  ///< the format its magic names
  bool compressed() const;  ///< pak2: stored sizes are compressed sizes
  std::uint64_t size() const;  ///< the package's size in bytes
  std::uint64_t data_offset() const;  ///< where its data area begins: right after the index

  /// Every index record in index order (entry_list, below).
  const entry_list& entries() const;
  /// The record a reader asking for `name` gets, or null.
  const entry* find(std::string_view name) const;

  /// The entry's content, restored. Throws kvpak::error: errc::not_found, errc::entry_damaged,
  /// errc::too_large, errc::io_error.
  std::vector<std::byte> read(std::string_view name) const;
  /// The same; on failure sets `ec` and returns nothing.
  std::vector<std::byte> read(std::string_view name, std::error_code& ec) const;
  /// The same for a record of entries(), without looking its name up: also for records that no
  /// name finds (a later entry of the same name, a name holding a NUL unit).
  std::vector<std::byte> read(const entry& e) const;
  /// The same; on failure sets `ec` and returns nothing.
  std::vector<std::byte> read(const entry& e, std::error_code& ec) const;

  /// The entry's content, restored whole, when it restores to at most `at_most` bytes; nothing,
  /// without an error and without restoring the rest, when it restores to more, for the caller
  /// to read it with open_entry() instead. Learns no size first: a caller reading many entries
  /// restores each once, and holds at most `at_most` bytes of each. Throws as read() for an
  /// entry read() fails on, where that failure shows within the first `at_most` restored bytes.
  std::optional<std::vector<std::byte>> read_whole(const entry& e, std::size_t at_most) const;
  /// The same; on failure sets `ec` and returns nothing.
  std::optional<std::vector<std::byte>> read_whole(const entry& e, std::size_t at_most, std::error_code& ec) const;

  /// The restored size of every entry of entries(), in index order: the stored sizes in pak0 and
  /// pak1; in pak2, where no size is stored, every stream is restored on every core to count
  /// its bytes, none of which are kept. Nothing for an entry that cannot be read (damaged,
  /// outside the package, more than 2^32 - 1 bytes); read() it to learn why. Learnt once for
  /// the package and its copies by the first call (calls on other threads meanwhile wait for
  /// it). Once they are known, read() restores an entry with one call into its exact buffer.
  const std::vector<std::optional<std::uint64_t>>& restored_sizes() const;

  /// A streamed read of the entry (entry_reader.h). Throws kvpak::error: errc::not_found,
  /// errc::entry_damaged when its bytes lie outside the package.
  entry_reader open_entry(std::string_view name) const;
  /// The same for a record of entries(), without looking its name up.
  entry_reader open_entry(const entry& e) const;
  /// The same; on failure sets `ec` and returns a reader that reads nothing.
  entry_reader open_entry(const entry& e, std::error_code& ec) const;

  class state;

 private:
  friend class package_index;  // inspect.h: the same index, also where readers refuse it
  explicit package(std::shared_ptr<const state> s);
  std::shared_ptr<const state> state_;
};

/// A package's index records in index order, as a random-access range of entries. Opening a
/// package makes no record: each is made from the stored index the first time it is asked for,
/// and kept, unchanged, while the package lives, so references and pointers to it stay valid.
/// exact_name(), offset(), stored_size() and stored_hash() give a record's fields without making it, for
/// walks over millions of entries. Any number of threads may use one list at once.
class entry_list {
 public:
  /// Walks the records in index order; each is made when first reached.
  class const_iterator {
   public:
    // The members of a standard random-access iterator, left out of the reference:
    /// @cond
    using iterator_category = std::random_access_iterator_tag;
    using value_type = entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const entry*;
    using reference = const entry&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[i_ + n]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { const_iterator was = *this; ++i_; return was; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { const_iterator was = *this; --i_; return was; }
    const_iterator& operator+=(difference_type n) { i_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= n; return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.i_ != b.i_; }
    friend bool operator<(const const_iterator& a, const const_iterator& b) { return a.i_ < b.i_; }
    friend bool operator>(const const_iterator& a, const const_iterator& b) { return a.i_ > b.i_; }
    friend bool operator<=(const const_iterator& a, const const_iterator& b) { return a.i_ <= b.i_; }
    friend bool operator>=(const const_iterator& a, const const_iterator& b) { return a.i_ >= b.i_; }
    /// @endcond

   private:
    friend class entry_list;
    const_iterator(const entry_list* list, std::size_t i) : list_(list), i_(i) {}
    const entry_list* list_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;  ///< records are never changed through the list
  using value_type = entry;         ///< what the list holds
  using size_type = std::size_t;    ///< a count of records

  std::size_t size() const noexcept;                  ///< the number of records in the index
  bool empty() const noexcept { return size() == 0; }  ///< whether the index has no record
  /// Record `i`, made on first demand (which may throw std::bad_alloc). `i` must be below size().
  const entry& operator[](std::size_t i) const;
  /// The same; throws std::out_of_range for `i` at or past size().
  const entry& at(std::size_t i) const;
  const entry& front() const { return (*this)[0]; }            ///< the first record; the list must not be empty
  const entry& back() const { return (*this)[size() - 1]; }    ///< the last record; the list must not be empty
  const_iterator begin() const noexcept { return {this, 0}; }  ///< the first record's position
  const_iterator end() const noexcept { return {this, size()}; }  ///< the position past the last record

  /// Record `i` made afresh and not kept, as operator[] would make it: for a walk that needs
  /// each of millions of records once, and no pointer to it after.
  entry copy(std::size_t i) const;
  /// Record `i`'s name exactly as stored (entry::exact_name), valid while the package lives.
  std::u16string_view exact_name(std::size_t i) const;
  std::uint32_t offset(std::size_t i) const;       ///< record `i`'s entry::offset
  std::uint32_t stored_size(std::size_t i) const;  ///< record `i`'s entry::stored_size
  std::optional<std::uint32_t> stored_hash(std::size_t i) const;  ///< record `i`'s entry::stored_hash

  entry_list(const entry_list&) = delete;             ///< a list belongs to its package
  entry_list& operator=(const entry_list&) = delete;  ///< a list belongs to its package

 private:
  friend class package;
  friend class package::state;
  explicit entry_list(const package::state* s) noexcept : state_(s) {}
  const package::state* state_;
};

}  // namespace kvpak

#endif  // KVPAK_PACKAGE_H
