/// @file
/// One record of a package's index.
#ifndef KVPAK_ENTRY_H
#define KVPAK_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kvpak {

/// The formats a package can have: pak0 and pak1 store files as they are (pak1 with a hash of
/// each name), pak2 stores each file as one zlib stream.
enum class format { pak0, pak1, pak2 };

/// One record of a package's index: an entry's name, and where its stored bytes lie.
struct entry {
  /// UTF-8, with '/' between folders. Stored units that are not text map as on POSIX: a lone
  /// surrogate U+DC80..U+DCFF becomes the byte it stands for, any other lone surrogate U+FFFD.
  std::string name;
  /// The name exactly as stored: UTF-16 units, '\' between folders, NUL units included.
  std::u16string exact_name;
  std::uint32_t offset = 0;       ///< absolute position of the first stored byte in the package
  std::uint32_t stored_size = 0;  ///< stored bytes (the compressed size in pak2)
  std::optional<std::uint32_t> stored_hash;  ///< pak1 and pak2 store a hash of each name
  std::size_t index = 0;          ///< position in the index
};

}  // namespace kvpak

#endif  // KVPAK_ENTRY_H
