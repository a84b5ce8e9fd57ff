// The index of a package read straight from the file's bytes.
//
// The library's interface gives names and stored sizes, which is all a reader needs. Checking
// a package, listing offsets and refusing hostile names need more: the stored hashes, the
// offsets, and names in full even when they hold a NUL unit (the library's listing hands out
// zero-terminated names, so such a name looks shorter there). The layout is small: a 32-byte
// magic, a 32-bit entry count, then per entry [hash,] name length in UTF-16 units, the name,
// offset and size, all little-endian. This is the only place in kvpak that parses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/kvpak.h"

namespace cli {

enum class pak_format { pak0, pak1, pak2 };

const char* format_name(pak_format format);
std::optional<pak_format> format_from_name(std::string_view name);
const format_magic& magic_of(pak_format format);

struct raw_entry {
  std::u16string name;  // as stored, all of it
  std::uint32_t hash = 0;  // stored hash (pak1, pak2)
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct raw_index {
  pak_format format = pak_format::pak0;
  std::uint64_t file_size = 0;
  std::uint64_t index_end = 0;  // the first byte after the index: where the data area begins
  std::vector<raw_entry> entries;

  bool hashed() const { return format != pak_format::pak0; }
  bool compressed() const { return format == pak_format::pak2; }
};

// Where a package's bytes come from: its file, or the bytes a builder has written so far.
class byte_source {
 public:
  virtual std::uint64_t size() const = 0;
  // Reads `count` bytes at `offset`; false unless all of them arrived.
  virtual bool read_at(std::uint64_t offset, void* data, std::uint32_t count) = 0;

 protected:
  ~byte_source() = default;
};

// A package file opened for reading ranges of its bytes.
class package_bytes final : public byte_source {
 public:
  explicit package_bytes(const std::u16string& path);
  bool is_open() const { return file_.is_open(); }
  std::uint64_t size() const override { return size_; }
  bool read_at(std::uint64_t offset, void* data, std::uint32_t count) override;

 private:
  tzn::stg::bin_file file_;
  std::uint64_t size_ = 0;
};

// Reads the magic and the index. On failure `error` says why, in words that complete
// "<file>: ..." (for instance "is not a package (unknown format magic)").
std::optional<raw_index> read_raw_index(const std::u16string& path, std::string& error);
std::optional<raw_index> read_raw_index(byte_source& bytes, std::string& error);

// For each entry, why a reader asking for it by its own name would not get its bytes, in words
// that complete "<entry>: ..."; nothing for an entry that reads by name. This follows the
// library's lookup: '/' is taken for '\', names compare ignoring ASCII case and, in hashed
// formats, only entries whose stored hash equals the name's hash are candidates; of several
// candidates the reader finds the one latest in the index.
std::vector<std::optional<std::string>> unreadable_reasons(const raw_index& index);

// The part of unreadable_reasons() that comes from the lookup alone: the entry's name, its
// stored hash and the other names, leaving its offset and size aside.
std::vector<std::optional<std::string>> lookup_failures(const raw_index& index);

// For each entry, the index of the first earlier entry whose name is equal ignoring ASCII
// case, or nothing.
std::vector<std::optional<std::size_t>> earlier_equal_names(const raw_index& index);

}  // namespace cli
