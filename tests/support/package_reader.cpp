/*
 * Reads packages back and checks them against expected entries, with helpers to write fields and
 * make zlib streams. package_mismatch drives the check: parse_package turns the index into
 * records, each record is compared with its entry, stored_bytes cuts out its data, and
 * layout_fault then walks the offsets as a whole. Offsets in a package count from the start of the
 * whole file, so `start` gives the position there of the first byte passed in. The checks return
 * an empty string when nothing is wrong, otherwise a description of the first difference.
 */
#include "support/package_reader.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace test {
namespace {

// Little-endian reader over the index. `at` must not pass the end, or the subtraction in u32()
// would wrap. A failed read leaves `at` where it is and clears `ok` for good, so callers can read
// several fields and test once.
struct cursor {
  std::string_view bytes;
  std::size_t at = 0;
  bool ok = true;

  std::uint32_t u32() {
    if (bytes.size() - at < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += 4;
    return v;
  }
};

}  // namespace

// Returns nothing when the bytes end before the index does; neither the magic text nor the offsets
// are judged here.
std::optional<package> parse_package(std::string_view bytes, bool hashed, std::uint64_t start) {
  if (bytes.size() < 32) return std::nullopt;
  package p;
  p.magic = std::string(bytes.substr(0, 32));
  cursor c{bytes, 32};
  const std::uint32_t count = c.u32();
  // A count larger than the bytes can hold ends the loop at the first failed read.
  for (std::uint32_t i = 0; c.ok && i < count; ++i) {
    record r;
    if (hashed) r.hash = c.u32();
    const std::uint32_t length = c.u32();
    // Dividing the bytes left, rather than doubling `length`, keeps a huge length from overflowing
    // the test.
    if (!c.ok || (bytes.size() - c.at) / 2 < length) return std::nullopt;
    for (std::uint32_t k = 0; k < length; ++k, c.at += 2)
      r.name.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[c.at]) |
                                             static_cast<unsigned char>(bytes[c.at + 1]) << 8));
    r.offset = c.u32();
    r.size = c.u32();
    p.records.push_back(std::move(r));
  }
  // Catches a cut in the count or in the last record's offset or size, which the test inside the
  // loop does not see.
  if (!c.ok) return std::nullopt;
  p.index_end = start + c.at;
  return p;
}

// An offset outside the bytes gives an empty view, since substr would throw past the end; a size
// reaching too far is cut to what is there.
std::string_view stored_bytes(std::string_view bytes, const record& r, std::uint64_t start) {
  if (r.offset < start || r.offset - start > bytes.size()) return {};
  return bytes.substr(r.offset - start, r.size);
}

std::optional<std::string> zlib_restore(std::string_view stream, std::size_t length) {
  // One byte of room beyond the expected length, so that a longer content shows.
  std::string out(length + 1, '\0');
  uLongf got = static_cast<uLongf>(out.size());
  // One byte too many makes `got` differ from `length`; more than that does not fit and uncompress
  // itself fails.
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(stream.data()),
                 static_cast<uLong>(stream.size())) != Z_OK ||
      got != length)
    return std::nullopt;
  out.resize(got);
  return out;
}

// An empty result means failure: even empty input compresses to a header and a trailer.
std::string zlib_compress(std::string_view data) {
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::string out(length, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  out.resize(length);
  return out;
}

// Builds the stream from a header, n / block copies of one deflated block, and a tail for the
// remainder. For 2.5 MiB that is two copies and a tail of half a mebibyte.
std::string zlib_zeros(std::uint64_t n) {
  // Blocks ended by a full flush refer to nothing before them, so the deflated form of one
  // mebibyte of zeros can be repeated; a stream of gigabytes costs as little as its length.
  constexpr std::size_t block = std::size_t{1} << 20;
  const std::string zeros(block, '\0');
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  std::string out(compressBound(block) + 64, '\0');
  const auto deflate_some = [&](std::size_t length, int flush) {
    std::string piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(length);
    // A full output buffer may mean deflate has more to give, so it is called again until room is
    // left over.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      piece.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
    return piece;
  };
  std::string stream = deflate_some(0, Z_FULL_FLUSH);  // the header
  const std::string whole = deflate_some(block, Z_FULL_FLUSH);
  uLong check = adler32(0, nullptr, 0);
  const uLong block_check = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), block);
  for (std::uint64_t i = 0; i < n / block; ++i) {
    stream += whole;
    // Joins the checksums of two adjacent runs from their values and the second one's length, so
    // the repeated zeros are never read again.
    check = adler32_combine(check, block_check, block);
  }
  const auto rest = static_cast<std::size_t>(n % block);
  std::string tail = deflate_some(rest, Z_FINISH);
  check = adler32_combine(check, adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), rest), rest);
  deflateEnd(&z);
  // The trailer deflate wrote holds the check of the one block it saw: put the whole one's.
  tail.resize(tail.size() - 4);
  // The zlib trailer stores its Adler-32 most significant byte first, unlike the package's own
  // fields.
  for (int shift = 24; shift >= 0; shift -= 8) tail += static_cast<char>((check >> shift) & 0xFF);
  return stream + tail;
}

// Multiplies before the xor and takes whole 16-bit units, not bytes. A zero unit ends the name,
// and only ASCII capitals are folded: 0x41 becomes 0x61.
std::uint32_t reference_hash(std::u16string_view name) {
  std::uint32_t h = 2166136261u;
  for (char16_t u : name) {
    if (u == 0) break;
    if (u >= 0x41 && u <= 0x5A) u |= 0x20;
    h = h * 16777619u;
    h ^= u;
  }
  return h;
}

std::string magic_field(std::string_view text) {
  std::string m(text);
  m.resize(32, '\0');
  return m;
}

// Stored bytes must follow the index in record order, with no gap or overlap, and finish exactly
// at `end`. With the index ending at 50 and sizes 3 and 4, the offsets must be 50 and 53 and the
// end 57.
std::string layout_fault(const package& p, std::uint64_t end) {
  std::uint64_t position = p.index_end;
  for (std::size_t i = 0; i < p.records.size(); ++i) {
    const record& r = p.records[i];
    if (r.offset == 0 && r.size == 0) continue;  // its source did not open
    if (r.offset != position)
      return "entry " + std::to_string(i) + " has offset " + std::to_string(r.offset) + ", expected " +
             std::to_string(position);
    position += r.size;
  }
  if (position != end)
    return "the data area ends at " + std::to_string(position) + ", the package at " + std::to_string(end);
  return {};
}

namespace {
std::string printable(std::u16string_view name) {
  std::string out;
  for (char16_t u : name) {
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(static_cast<char>(u));
    } else {
      char hex[12];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(u));
      out += hex;
    }
  }
  return out;
}
}  // namespace

std::string package_mismatch(std::string_view bytes, std::string_view magic_text,
                             const std::vector<expected_entry>& entries, std::uint64_t start) {
  const bool hashed = magic_text != "kv pak0";
  const bool compressed = magic_text == "kv pak2";
  const auto p = parse_package(bytes, hashed, start);
  if (!p) return "the bytes end inside the index";
  if (p->magic != magic_field(magic_text)) return "the magic field is not that of " + std::string(magic_text);
  if (p->records.size() != entries.size())
    return std::to_string(p->records.size()) + " entries, expected " + std::to_string(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const record& r = p->records[i];
    const expected_entry& e = entries[i];
    const std::string which = "entry " + std::to_string(i) + " (" + printable(e.name) + "): ";
    if (r.name != e.name) return which + "its name is " + printable(r.name);
    // Without hashes parse_package leaves the field alone, so it is compared with 0.
    if (r.hash != (hashed ? reference_hash(e.name) : 0u)) return which + "wrong hash";
    if (!e.contents) {
      if (r.offset != 0 || r.size != 0) return which + "a source that did not open must have offset 0 and size 0";
      continue;
    }
    // Tested before stored_bytes, which would quietly shorten an entry that runs past the end.
    if (r.offset < start || r.offset - start + r.size > bytes.size()) return which + "its bytes lie outside the package";
    const std::string_view stored = stored_bytes(bytes, r, start);
    // Empty contents are expected as zero stored bytes, not as an empty zlib stream.
    const std::string want = compressed && !e.contents->empty() ? zlib_compress(*e.contents) : *e.contents;
    if (stored != want)
      return which + "stored " + std::to_string(stored.size()) + " bytes, not the expected " + std::to_string(want.size());
    if (compressed && !e.contents->empty() && zlib_restore(stored, e.contents->size()) != *e.contents)
      return which + "its stream does not restore the contents";
  }
  return layout_fault(*p, start + bytes.size());
}

// Least significant byte first, as cursor::u32 reads it: 0x01020304 becomes 04 03 02 01.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Two bytes per unit, low byte first, with neither length nor terminator; the caller writes the
// length before it.
void put_name(std::string& out, std::u16string_view name) {
  for (char16_t u : name) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
}

}  // namespace test
