#include "package/reuse.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <variant>

#include "kvpak/inspect.h"

#include "package/reporting.h"

namespace kvpak::detail {
reuse_source::reuse_source(const std::filesystem::path& old, kvpak::format format, bool any_level)
    : any_level_(any_level) {
  std::error_code ec;
  std::string why;
  auto file = std::make_unique<file_source>(old, ec, why);
  if (ec) {
    refusal_ = "cannot be opened for reading";
    return;
  }
  std::optional<parsed_index> index;
  try {
    index = parse_index(*file);
  } catch (const error& e) {
    const std::string words = words_of(e);
    if (e.code() == errc::not_a_package)
      refusal_ = "is not a package (" + words + ")";
    else if (e.code() == errc::refused)
      refusal_ = "is a damaged package: " + words;
    else
      refusal_ = "cannot be read: " + words;
    return;
  } catch (const std::bad_alloc&) {
    refusal_ = "cannot be checked: out of memory";
    return;
  }
  if (index->format != format) {
    refusal_ = std::string("is a ") + kvpak::format_name(index->format) + " package, not " + kvpak::format_name(format);
    return;
  }
  file_ = std::move(file);
  index_ = std::move(*index);
  used_.assign(std::visit([](const auto& t) { return t.entries().size(); }, index_.table), 0);

  // Our own streams begin with the header of the default level.
  unsigned char one = 0, stream[64];
  uLongf length = sizeof stream;
  if (compress2(stream, &length, &one, 1, Z_DEFAULT_COMPRESSION) == Z_OK) std::memcpy(zlib_head_, stream, 2);
}

bool reuse_source::stored_bytes(const std::u16string& name, std::span<const unsigned char> source,
                                kvpak::stored_bytes& out) {
  if (!file_ || source.empty()) return false;
  struct {
    std::uint32_t i, offset, stored_size;
  } old{};
  const bool found = std::visit(
      [&](const auto& t) {
        old.i = t.find(name.c_str());
        if (old.i == no_entry) return false;
        old.offset = t.entries()[old.i].offset;
        old.stored_size = t.entries()[old.i].size;
        return true;
      },
      index_.table);
  // An empty file has no stored bytes to take over.
  if (!found || old.stored_size == 0 || old.offset == 0) return false;
  const bool compressed = index_.format == kvpak::format::pak2;
  if (!compressed && source.size() != old.stored_size) return false;

  // Read straight into the buffer that the builder writes from.
  unsigned char* stored = out.room(old.stored_size);
  try {
    if (file_->read_at(old.offset, stored, old.stored_size) != old.stored_size) return false;
  } catch (const kvpak::error&) {
    return false;  // an unreadable old package only means that this file is compressed again
  }
  const bool same = compressed ? old.stored_size > 2 && (any_level_ || std::equal(zlib_head_, zlib_head_ + 2, stored)) &&
                                     checks_.borrow()->restores_to(stored, old.stored_size, source.data(),
                                                                      source.size())
                               : std::memcmp(stored, source.data(), source.size()) == 0;
  if (!same) return false;
  out.size = old.stored_size;
  used_[old.i] = 1;
  return true;
}

std::size_t reuse_source::reused() const { return static_cast<std::size_t>(std::count(used_.begin(), used_.end(), 1)); }

void reuse_source::close() { file_.reset(); }

}  // namespace kvpak::detail
