// An independent reader of package bytes for the tests: it parses the layout of the format
// description by itself and restores zlib streams with zlib directly, so that expectations are
// never computed by the code under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test {

struct record {
  std::uint32_t hash = 0;  // 0 for records without a hash
  std::u16string name;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct package {
  std::string magic;  // the 32 bytes of the magic field
  std::vector<record> records;
  std::uint64_t index_end = 0;  // absolute position just after the last record
};

// Parses the magic field and the index of a package whose magic lies at `bytes[0]`, which is
// the absolute position `start` of its file; `hashed` says whether records carry a hash.
// Nothing when the bytes end inside the index.
std::optional<package> parse_package(std::string_view bytes, bool hashed, std::uint64_t start = 0);

// The stored bytes of `r` within `bytes` (whose first byte lies at the absolute position `start`).
std::string_view stored_bytes(std::string_view bytes, const record& r, std::uint64_t start = 0);

// What zlib restores from `stream`, expecting exactly `length` bytes; nothing when the stream
// is damaged or restores to another length.
std::optional<std::string> zlib_restore(std::string_view stream, std::size_t length);
// compress2 at the default level, as pak2 stores every file.
std::string zlib_compress(std::string_view data);
// A zlib stream of `n` zero bytes, made in time proportional to its own length: the
// decompression bomb of the tests.
std::string zlib_zeros(std::uint64_t n);

// FNV-1 over the UTF-16 units with 'A'..'Z' folded: the hash of entry names.
std::uint32_t reference_hash(std::u16string_view name);

// The magic field of a format: its text followed by zero bytes up to 32.
std::string magic_field(std::string_view text);

// Checks that the records lay their stored bytes one after another from the index end, in index
// order, and that the data area ends exactly at `end`. Entries with offset 0 and size 0 are
// taken as sources that did not open. Returns a description of the first fault, empty if none.
std::string layout_fault(const package& p, std::uint64_t end);

// What a complete package should hold for one entry: its name and its source's contents at the
// time of the build, or nothing for a source that did not open (offset 0, size 0).
struct expected_entry {
  std::u16string name;
  std::optional<std::string> contents;
};

// Compares `bytes`, a whole package whose magic lies at the absolute position `start`, with the
// package of the format named by `magic_text` ("kv pak0", "kv pak1" or "kv pak2") that holds
// `entries` in this order: magic, count, names, hashes, the stored bytes of every entry (for
// pak2 zlib's stream of the contents, which must also restore to them), and the layout. Returns
// a description of the first difference, empty when there is none.
std::string package_mismatch(std::string_view bytes, std::string_view magic_text,
                             const std::vector<expected_entry>& entries, std::uint64_t start = 0);

// Little-endian encoders, for writing package bytes by hand.
void put32(std::string& out, std::uint32_t v);
void put_name(std::string& out, std::u16string_view name);

}  // namespace test
