/// @file
/// A streamed read of one entry, made by package::open_entry().
///
/// Stored entries (pak0, pak1) are read straight from the package at the reader's position,
/// through one buffer of 64 KiB, and may be sought to any position at no cost. A pak2 entry is
/// restored piece by piece as it is read, so the memory a read takes is bounded whatever the
/// entry restores to; seeking it forward restores and drops the bytes between, seeking back
/// starts the restore again.
///
/// A reader serves one thread at a time; many readers of one package may read at once. It keeps
/// the package's bytes alive (the package object may go first).
#ifndef KVPAK_ENTRY_READER_H
#define KVPAK_ENTRY_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#endif

namespace kvpak {

/// A streamed read of one entry (see the top of this header).
class entry_reader {
 public:
  entry_reader();  ///< reads nothing: what a failed open_entry(..., ec) gives
  entry_reader(entry_reader&&) noexcept;  ///< the reader moved from reads nothing
  entry_reader& operator=(entry_reader&&) noexcept;  ///< the reader moved from reads nothing
  ~entry_reader();

  /// Copies up to `size` restored bytes to `buffer` and returns how many; 0 only at the end.
  /// Throws kvpak::error: errc::entry_damaged when the bytes cannot be read or restored,
  /// errc::too_large past 2^32 - 1 restored bytes, errc::io_error when the system fails.
  std::size_t read(void* buffer, std::size_t size);
  /// The same, reporting a failure through `ec` (and returning 0) instead of throwing.
  std::size_t read(void* buffer, std::size_t size, std::error_code& ec) noexcept;
#if __cplusplus >= 202002L && __has_include(<span>)
  /// read() into a span (C++20).
  std::size_t read(std::span<std::byte> buffer) { return read(buffer.data(), buffer.size()); }
#endif

  /// The entry's restored size: always known for pak0 and pak1; for pak2 once the read has
  /// reached the end (the format stores it nowhere).
  std::optional<std::uint64_t> size() const;
  /// Whether seek() is free: true for pak0 and pak1.
  bool seekable() const;
  /// Moves to `position` in the restored bytes; past the end, reads give 0. Throws as read().
  void seek(std::uint64_t position);
  std::uint64_t tell() const;  ///< the position in the restored bytes

  class impl;
  /// Made by package::open_entry() (library-internal).
  explicit entry_reader(std::unique_ptr<impl> i);

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace kvpak

#endif  // KVPAK_ENTRY_READER_H
