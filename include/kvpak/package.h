/// @file
/// An opened package: its index, and reads of its entries whole or streamed.
///
/// @code{.cpp}
/// kvpak::package pak = kvpak::package::open("assets.dat");
/// for (const kvpak::entry& e : pak.entries()) ...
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
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <kvpak/entry.h>
#include <kvpak/entry_reader.h>
#include <kvpak/error.h>
#include <kvpak/source.h>

namespace kvpak {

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

  /// Every index record in index order.
  const std::vector<entry>& entries() const;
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

}  // namespace kvpak

#endif  // KVPAK_PACKAGE_H
