/*
 * Builds a package as bytes in memory, index first and stored data after it, using put32 and
 * put_name for the fields.
 */
#include "support/crafted_package.h"

#include "package/name_hash.h"
#include "support/package_reader.h"

namespace test {

const char* name_of(fmt f) { return f == fmt::pak0 ? "pak0" : f == fmt::pak1 ? "pak1" : "pak2"; }

std::string craft(fmt format, const std::vector<crafted>& entries) {
  const bool hashed = format != fmt::pak0;
  std::string out = std::string("kv ") + name_of(format);
  out.resize(32, '\0');
  // 32 magic bytes and the 4-byte count; one pak0 entry named "a" then ends the index at 36 + 12 +
  // 2 = 50.
  std::uint64_t index_end = 36;
  for (const auto& e : entries) index_end += (hashed ? 16 : 12) + 2 * e.name.size();
  std::string data;
  put32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    const std::string stored =
        e.stored ? *e.stored : format == fmt::pak2 && !e.content.empty() ? zlib_compress(e.content) : e.content;
    data += std::string(e.gap, '?');
    if (hashed) put32(out, e.hash.value_or(kvpak::detail::name_hash(e.name.c_str())));
    put32(out, static_cast<std::uint32_t>(e.name.size()));
    put_name(out, e.name);
    // Taken after the gap is appended, so the default offset skips it; an override changes the
    // field, not where the bytes go.
    put32(out, e.offset.value_or(static_cast<std::uint32_t>(index_end + data.size())));
    put32(out, e.size.value_or(static_cast<std::uint32_t>(stored.size())));
    data += stored;
  }
  return out + data;
}

}  // namespace test
