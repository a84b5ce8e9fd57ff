/// @file
/// Where a package's bytes come from. package::open() reads a file and package::from_memory()
/// a block of memory; a caller with another home for its packages (a platform's asset manager,
/// a file embedded in an archive of its own) implements this interface and hands it to
/// package::from_source().
#ifndef KVPAK_SOURCE_H
#define KVPAK_SOURCE_H

#include <cstddef>
#include <cstdint>

namespace kvpak {

/// Where a package's bytes come from (see the top of this header).
class source {
 public:
  virtual ~source() = default;

  /// The number of bytes the package occupies. Asked once, when the package is opened.
  virtual std::uint64_t size() const = 0;

  /// Copies up to `size` bytes at `offset` to `buffer` and returns how many: fewer only at the
  /// end of the source. Called from many threads at once when the package serves many (so no
  /// shared file position), and throws kvpak::error with errc::io_error when it cannot read.
  virtual std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const = 0;
};

}  // namespace kvpak

#endif  // KVPAK_SOURCE_H
