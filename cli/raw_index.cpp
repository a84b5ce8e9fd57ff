/*
 * Parses a package's magic and index into memory and judges from the result which entries a reader
 * could get by name. Parsing runs front to back through a buffered cursor over a byte source, and
 * checks each claimed count or length against the bytes left before making room for it. The
 * judging functions work on the parsed index alone and give one result per entry, in index order.
 */
#include "cli/raw_index.h"

#include <cstring>
#include <unordered_map>

#include "cli/text.h"
#include "package/name_hash.h"

namespace cli {
namespace {

// Hands out the index's bytes front to back through a buffer, counting how many it consumed.
class index_cursor {
 public:
  index_cursor(byte_source& file, std::uint64_t start) : file_(file), position_(start) {}

  std::uint64_t position() const { return position_; }
  std::uint64_t left() const { return file_.size() - position_; }

  // On failure part of `data` may be filled and the position moved on, so the cursor is of no use
  // for a second try.
  bool take(void* data, std::uint64_t count) {
    auto* out = static_cast<unsigned char*>(data);
    while (count > 0) {
      if (next_ == filled_ && !refill()) return false;
      const std::uint64_t n = std::min<std::uint64_t>(count, filled_ - next_);
      std::memcpy(out, buffer_.data() + next_, n);
      out += n, next_ += n, count -= n, position_ += n;
    }
    return true;
  }
  bool take_u32(std::uint32_t& value) {
    unsigned char b[4];
    if (!take(b, 4)) return false;
    // Put together byte by byte, so the little-endian value comes out right whatever the machine's
    // own order.
    value = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return true;
  }

 private:
  // Called only once the buffer is used up, when position_ is also the offset of the next byte to
  // fetch. The request is cut to what is left because read_at() fails on a short read.
  bool refill() {
    const std::uint64_t n = std::min<std::uint64_t>(buffer_.size(), left());
    if (n == 0 || !file_.read_at(position_, buffer_.data(), static_cast<std::uint32_t>(n))) return false;
    next_ = 0;
    filled_ = n;
    return true;
  }

  byte_source& file_;
  std::uint64_t position_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(1 << 16);
  std::uint64_t next_ = 0, filled_ = 0;
};

std::string entry_number(std::size_t i, std::uint32_t count) {
  return "entry " + std::to_string(i + 1) + " of " + std::to_string(count);
}

}  // namespace

const char* format_name(pak_format format) {
  switch (format) {
    case pak_format::pak0: return "pak0";
    case pak_format::pak1: return "pak1";
    case pak_format::pak2: return "pak2";
  }
  return "?";
}

std::optional<pak_format> format_from_name(std::string_view name) {
  if (name == "pak0") return pak_format::pak0;
  if (name == "pak1") return pak_format::pak1;
  if (name == "pak2") return pak_format::pak2;
  return std::nullopt;
}

const format_magic& magic_of(pak_format format) {
  switch (format) {
    case pak_format::pak0: return pak0_magic;
    case pak_format::pak1: return pak1_magic;
    case pak_format::pak2: break;
  }
  return pak2_magic;
}

// The size is taken once, here, and bounds later reads; it stays 0 when the file did not open.
package_bytes::package_bytes(const std::u16string& path) : file_(path.c_str(), tzn::stg::open_read) {
  if (file_) size_ = static_cast<std::uint64_t>(file_.size());
}

bool package_bytes::read_at(std::uint64_t offset, void* data, std::uint32_t count) {
  // Compared by subtraction, after offset is known to be within the file, so that a huge offset
  // cannot wrap the sum. The seek and the read share one file position, so calls on one object
  // must not overlap.
  if (!file_ || offset > size_ || count > size_ - offset) return false;
  if (file_.seek(static_cast<std::int64_t>(offset), tzn::stg::seek_origin::seek_begin) !=
      static_cast<std::int64_t>(offset))
    return false;
  DWORD got = 0;
  return platform::ReadFile(file_.handle(), data, count, &got, nullptr) && got == count;
}

std::optional<raw_index> read_raw_index(const std::u16string& path, std::string& error) {
  package_bytes file(path);
  if (!file.is_open()) {
    error = "cannot be opened for reading";
    return std::nullopt;
  }
  return read_raw_index(file, error);
}

std::optional<raw_index> read_raw_index(byte_source& file, std::string& error) {
  raw_index index;
  index.file_size = file.size();

  format_magic magic;
  if (!file.read_at(0, magic.bytes.data(), static_cast<std::uint32_t>(magic.bytes.size()))) {
    error = "is not a package (it is shorter than a format magic)";
    return std::nullopt;
  }
  if (magic == pak0_magic) {
    index.format = pak_format::pak0;
  } else if (magic == pak1_magic) {
    index.format = pak_format::pak1;
  } else if (magic == pak2_magic) {
    index.format = pak_format::pak2;
  } else {
    error = "is not a package (unknown format magic)";
    return std::nullopt;
  }

  index_cursor in(file, sizeof(magic.bytes));
  std::uint32_t count = 0;
  if (!in.take_u32(count)) {
    error = "is a damaged package: it ends before its entry count";
    return std::nullopt;
  }
  // Check the count against the bytes left before reserving anything for it.
  const std::uint64_t fixed = index.hashed() ? 16 : 12;
  if (std::uint64_t{count} * fixed > in.left()) {
    error = "is a damaged package: its index claims " + std::to_string(count) +
            " entries, more than the rest of the file can hold";
    return std::nullopt;
  }
  index.entries.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    raw_entry& e = index.entries[i];
    std::uint32_t length = 0;
    // The hash, where there is one, comes before the length. The name's bytes and the 8 of offset
    // and size must still fit before the name is resized, or a damaged length could ask for
    // gigabytes.
    if ((index.hashed() && !in.take_u32(e.hash)) || !in.take_u32(length) ||
        std::uint64_t{length} * 2 + 8 > in.left()) {
      error = "is a damaged package: the file ends inside its index (" + entry_number(i, count) + ")";
      return std::nullopt;
    }
    e.name.resize(length);
    if (!in.take(e.name.data(), std::uint64_t{length} * 2) || !in.take_u32(e.offset) || !in.take_u32(e.size)) {
      error = "is a damaged package: the file ends inside its index (" + entry_number(i, count) + ")";
      return std::nullopt;
    }
  }
  // Counts bytes consumed, not those the cursor has buffered beyond them.
  index.index_end = in.position();
  return index;
}

std::vector<std::optional<std::size_t>> earlier_equal_names(const raw_index& index) {
  std::vector<std::optional<std::size_t>> earlier(index.entries.size());
  std::unordered_map<std::u16string, std::size_t> first;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    // emplace() leaves an existing name in place, so later repeats all point to the first: a, A, a
    // gives nothing, 0, 0.
    auto [it, fresh] = first.emplace(fold(index.entries[i].name), i);
    if (!fresh) earlier[i] = it->second;
  }
  return earlier;
}

std::vector<std::optional<std::string>> unreadable_reasons(const raw_index& index) {
  // A lookup failure takes precedence; offset and size are judged only for entries that can be
  // found.
  auto why = lookup_failures(index);
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const raw_entry& e = index.entries[i];
    if (why[i]) continue;
    // Tested before the index bound, which an offset of 0 would also fail with a less helpful
    // reason.
    if (e.offset == 0 && e.size == 0) {
      why[i] = "it has no stored bytes: its file could not be read when the package was made";
    } else if (e.offset < index.index_end) {
      // Added in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32. Ending
      // exactly at the end of the file is fine.
      why[i] = "its bytes would begin inside the index";
    } else if (std::uint64_t{e.offset} + e.size > index.file_size) {
      why[i] = "its bytes reach past the end of the file";
    }
  }
  return why;
}

std::vector<std::optional<std::string>> lookup_failures(const raw_index& index) {
  const auto& entries = index.entries;
  std::vector<std::optional<std::string>> why(entries.size());

  // Readers compare names up to their first zero unit, so that much of a name is what they see.
  auto seen = [](const std::u16string& name) { return std::u16string_view(name.c_str()); };

  // Where a lookup of each folded name ends: the latest candidate in index order.
  std::unordered_map<std::u16string, std::size_t> found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const raw_entry& e = entries[i];
    // An entry with a wrong hash is no candidate, so it must not hide an earlier one of the same
    // name.
    if (index.hashed() && e.hash != name_hash(e.name.c_str())) continue;
    // Overwriting leaves the latest. A name cut at its NUL takes part as well, so "a", NUL, "b"
    // can hide an earlier "a".
    found[fold(seen(e.name))] = i;
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const raw_entry& e = entries[i];
    // The name as a lookup would ask for it. The keys of `found` keep their '/', so an entry
    // stored as "a/b" is not what a search for "a\b" meets.
    std::u16string asked = fold(seen(e.name));
    for (auto& u : asked)
      if (u == u'/') u = u'\\';
    const auto it = found.find(asked);
    if (e.name.find(u'\0') != std::u16string::npos) {
      why[i] = "its name holds a NUL character, so readers see only the part before it";
    } else if (e.name.find(u'/') != std::u16string::npos) {
      why[i] = "its name holds '/', which readers take for '\\', so they cannot find it by its name";
    } else if (index.hashed() && e.hash != name_hash(e.name.c_str())) {
      // Entries that pass the tests up to here are in `found` under their own name, so a different
      // index there is a later one. In pak0, "a.txt" followed by "A.TXT" gives the first a reason
      // and the second none.
      why[i] = "its stored hash does not match its name, so readers cannot find it";
    } else if (it != found.end() && it->second != i) {
      why[i] = "a later entry, '" + display(entries[it->second].name) +
               "', has the same name ignoring case, and readers find that one";
    }
  }
  return why;
}

}  // namespace cli
