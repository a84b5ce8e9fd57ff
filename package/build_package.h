#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/entry_table.h"
#include "package/stored_bytes.h"
#include "package/compressor.h"
#include "stg/archive.h"
#include "package/file_list.h"

namespace kvpak::detail {

// A package is written front to back through an archive that cannot seek, and its index,
// which comes first, holds where every entry's bytes will lie. So a build places every entry
// before it writes anything behind the magic: it measures the index, learns each source's
// stored size (for compressed formats by compressing it), writes the index, and then writes
// the stored bytes in index order.
//
// The two per-entry steps are separate so that a driver may measure many sources at once and
// keep their stored bytes between the passes.

// Fills `table` with the names of `list` from its cursor on, in order, and moves the cursor to
// the end. A name equal to an earlier one but for ASCII case adds nothing.
template <class Entry>
void fill_table(entry_table<Entry>& table, file_list& list) {
  table.reserve(table.entries().size() + (list.names.size() - list.cursor));
  for (; list.cursor < list.names.size(); ++list.cursor) table.add(list.names[list.cursor]);
}

// Whether readers will accept a package laid out as `entries`. They demand that the first entry
// start right behind the index, and an entry whose source did not open has no place at all: a
// build must fail rather than write a package that no reader opens.
template <class Entry>
bool readers_accept(const std::vector<Entry>& entries) {
  return entries.empty() || entries.front().offset != 0;
}

// What one builder thread keeps from one source to the next: its zlib state and the buffers that
// sources are read and compressed into, so that no source costs a new allocation of them. Each
// thread owns its own, made by the thread's caller rather than kept in thread-local storage: on
// Windows a thread-local object's destructor may run after its storage was freed.
struct source_work {
  explicit source_work(unsigned level = 0) : zlib(level) {}

  kvpak::detail::compressor zlib;  // at the build's level
  stored_bytes input;
  stored_bytes output;  // streams that are measured but not kept

  // A buffer grown for one large source is not kept for the thread's whole life.
  void trim() {
    constexpr std::size_t keep_at_most = std::size_t{16} << 20;
    if (input.data.capacity() > keep_at_most) input = {};
    if (output.data.capacity() > keep_at_most) output = {};
  }
};

// What measuring one source found.
struct source_measure {
  bool opened = false;
  bool failed = false;           // the build must stop: compression failed
  std::uint64_t stored_size = 0;
  std::optional<stored_bytes> stored;  // the stored bytes, when asked to keep them
};

// Stored bytes that the caller has already for a source (an earlier package's entry for the same
// content): given the source's bytes, puts exactly what the format stores for them into `out`
// and says true; false means that they are made from the source as usual.
using stored_supply = std::function<bool(std::span<const unsigned char> source, stored_bytes& out)>;

// Opens the source at `path` and learns its stored size; keeps the stored bytes when `keep`,
// in `room` when it is large enough (a large source that a format stores as it is is never
// kept: writing copies it from the file in pieces). The source is read once: what `supply` is
// asked about is what is compressed when it has nothing. It is asked only about sources with
// bytes, and for the formats that store them as they are only when they are kept.
template <class F>
source_measure measure_source(const std::u16string& path, bool keep, source_work& work, stored_bytes room = {},
                              const stored_supply& supply = {});

// The same for a source held in memory, whose stored bytes are always kept (in `room`).
template <class F>
source_measure measure_memory(std::span<const unsigned char> bytes, source_work& work, stored_bytes room = {});

// Places an entry at `position` from its measure, and moves `position` past it. False when the
// source or the layout does not fit the format's 32-bit positions.
template <class Entry>
bool place_entry(Entry& entry, const source_measure& measure, std::uint64_t& position);

// Writes the stored bytes of a placed entry. `kept` holds them when measuring kept them;
// otherwise the source is read again (to be compressed whole, or to be copied in pieces when
// stored as it is) and must still give exactly the placed bytes.
template <class F, class Entry>
bool emit_entry(const Entry& entry, const std::u16string& path, tzn::stg::archive& archive,
                const stored_bytes* kept, source_work& work);

// Builds a package of format F from the names of `list` from its cursor on, writing the index
// at `index_start` (just after the magic) and the stored bytes behind it.
template <class F>
bool build_package(file_list& list, tzn::stg::archive& archive, std::uint32_t index_start);

}  // namespace kvpak::detail
