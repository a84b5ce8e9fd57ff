/*
 * Turns the head of a package into a typed index table and decides whether that index fits its
 * file. The magic picks the format, the format's tag picks the record type, and the table reads
 * itself through a source_archive whose final position becomes the data offset. When the bytes run
 * out, the refusal is worded by how far the archive got. Parsing and the layout check are separate
 * calls, so a caller can hold an index that check_layout would refuse.
 */
#include "package/index_reader.h"

#include "package/stored_index.h"

#include "kvpak/error.h"
#include "package/entry_names.h"
#include "package/formats.h"
#include "package/source_archive.h"
#include "stg/stream_length_error.h"

namespace kvpak::detail {
namespace {

// `count` serves the messages alone; the table takes its own count from `in`.
template <class Entry>
void load(entry_table<Entry>& table, source_archive& in, std::uint64_t file_size, std::uint32_t count) {
  try {
    // The table is told how many bytes are left. A start at or past the end gives 0, where the
    // bare unsigned difference would wrap to a huge number.
    table.serialize(in, file_size > in.position() ? file_size - in.position() : 0);
  } catch (const tzn::stg::stream_length_error&) {
    // Which part of the index the file cannot hold follows from the transfers made: none
    // (the count), the count alone (the fixed part of every record), or more (the names).
    const std::uint64_t done = in.transfers();
    if (done == 0) throw error(errc::refused, "it ends before its entry count");
    // With one transfer made, the position is just past the count, so the sum is where the fixed
    // parts of all records would end. It is taken in 64 bits because a large count times
    // fixed_bytes can pass 32.
    if (done == 1 && in.position() + std::uint64_t{count} * Entry::fixed_bytes > file_size)
      throw error(errc::refused, "its index claims " + std::to_string(count) +
                                     " entries, more than the rest of the file can hold");
    throw error(errc::refused, "the file ends inside its index of " + std::to_string(count) + " entries");
  }
}

}  // namespace

parsed_index parse_index(const source& from) {
  format_magic magic;
  if (from.read_at(0, magic.bytes.data(), magic.bytes.size()) != magic.bytes.size())
    throw error(errc::not_a_package, "it is shorter than a format magic");
  const std::optional<format> known = format_of(magic);
  if (!known) throw error(errc::not_a_package, "unknown format magic");
  return parse_index(from, *known, magic.bytes.size());
}

parsed_index parse_index(const source& from, kvpak::format format, std::uint64_t index_start) {
  parsed_index index;
  index.file_size = from.size();
  index.format = format;
  source_archive in(from, index_start, index.file_size);
  unsigned char count_bytes[4] = {};
  from.read_at(index_start, count_bytes, 4);  // for the words of a refusal only
  // Little-endian on every host: bytes 02 01 00 00 give 258.
  const std::uint32_t count = std::uint32_t{count_bytes[0]} | std::uint32_t{count_bytes[1]} << 8 |
                              std::uint32_t{count_bytes[2]} << 16 | std::uint32_t{count_bytes[3]} << 24;
  with_format(index.format, [&](auto tag) {
    using entry_type = typename decltype(tag)::entry;
    // pak1 and pak2 share hashed_entry and so the same variant alternative; the table alone cannot
    // tell them apart, which is why the format is kept beside it.
    load(index.table.emplace<entry_table<entry_type>>(), in, index.file_size, count);
  });
  index.data_offset = in.position();
  return index;
}

std::vector<entry> records_of(const any_table& table) {
  return std::visit(
      [](const auto& t) {
        const auto& records = t.entries();
        std::vector<entry> out(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
          const auto& r = records[i];
          entry& e = out[i];
          e.exact_name = r.name;
          e.name = shown_name(r.name);
          e.offset = r.offset;
          e.stored_size = r.size;
          // Decided at compile time, since a record type without hashes need not have a hash
          // member; stored_hash then keeps its default.
          if constexpr (std::decay_t<decltype(r)>::stores_hash) e.stored_hash = r.hash;
          e.index = i;
        }
        return out;
      },
      table);
}

inspected_index inspect_index(const source& from) {
  parsed_index parsed = parse_index(from);
  return {parsed.format, records_of(parsed.table), parsed.data_offset, parsed.file_size};
}

// Only the first offset and the end of the last entry are compared with the file; the entries
// between them take no part.
std::optional<refusal> check_layout(std::size_t count, std::uint32_t first_offset, std::uint32_t last_offset,
                                    std::uint32_t last_size, std::uint64_t index_end, std::uint64_t file_size) {
  if (count == 0) return file_size == index_end ? std::nullopt : std::optional(refusal::bytes_after_empty_index);
  if (first_offset != index_end) return refusal::first_not_after_index;
  // Readers add the two in 32 bits.
  if (file_size < static_cast<std::uint32_t>(last_offset + last_size)) return refusal::last_past_end;
  return std::nullopt;
}

std::optional<refusal> check_layout(const stored_index& index) {
  const std::size_t n = index.size();
  // Without this case n - 1 would wrap and ask for a record that does not exist.
  if (n == 0) return check_layout(0, 0, 0, 0, index.data_offset(), index.file_size());
  return check_layout(n, index.offset(0), index.offset(n - 1), index.stored_size(n - 1), index.data_offset(),
                      index.file_size());
}

std::optional<refusal> check_layout(const parsed_index& index) {
  return std::visit([&](const auto& table) { return check_layout(table.entries(), index.data_offset, index.file_size); },
                    index.table);
}

}  // namespace kvpak::detail
