#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/entry_table.h"
#include "package/zlib_codec.h"
#include "stg/archive.h"
#include "package/file_list.h"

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
  for (; list.cursor < list.names.size(); ++list.cursor) {
    Entry key;
    key.name = list.names[list.cursor];
    if constexpr (Entry::stores_hash) key.hash = name_hash(key.name);
    table.insert(key);
  }
}

// Whether readers will accept a package laid out as `entries`. They demand that the first entry
// start right behind the index, and an entry whose source did not open has no place at all: a
// build must fail rather than write a package that no reader opens.
template <class Entry>
bool readers_accept(const std::vector<Entry>& entries) {
  return entries.empty() || entries.front().offset != 0;
}

// Stored bytes made for one entry. The room is allocated without being filled, so the part
// beyond a stream that turned out short is never touched.
struct stored_bytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  // Room for `n` bytes; what it held before is not kept. (A moved-from buffer has no data.)
  unsigned char* room(std::size_t n) {
    if (!data || capacity < n) {
      data = std::make_unique_for_overwrite<unsigned char[]>(n);
      capacity = n;
    }
    return data.get();
  }
};

// What one builder thread keeps from one source to the next: its zlib state and the buffers that
// sources are read and compressed into, so that no source costs a new allocation of them. Each
// thread owns its own, made by the thread's caller rather than kept in thread-local storage: on
// Windows a thread-local object's destructor may run after its storage was freed.
struct source_work {
  kvpak::detail::deflater zlib;
  stored_bytes input;
  stored_bytes output;  // streams that are measured but not kept

  // A buffer grown for one large source is not kept for the thread's whole life.
  void trim() {
    constexpr std::size_t keep_at_most = std::size_t{16} << 20;
    if (input.capacity > keep_at_most) input = {};
    if (output.capacity > keep_at_most) output = {};
  }
};

// What measuring one source found.
struct source_measure {
  bool opened = false;
  bool failed = false;           // the build must stop: compression failed
  std::uint64_t stored_size = 0;
  std::optional<stored_bytes> stored;  // the stored bytes, when asked to keep them
};

// Opens the source at `path` and learns its stored size; keeps the stored bytes when `keep`,
// in `room` when it is large enough.
template <class F>
source_measure measure_source(const std::u16string& path, bool keep, source_work& work, stored_bytes room = {});

// The measure of a source whose stored bytes were supplied rather than made.
inline source_measure supplied_measure(const std::vector<unsigned char>& stored) {
  source_measure m;
  m.opened = true;
  m.stored_size = stored.size();
  m.stored.emplace();
  if (!stored.empty()) std::memcpy(m.stored->room(stored.size()), stored.data(), stored.size());
  m.stored->size = stored.size();
  return m;
}

// Places an entry at `position` from its measure, and moves `position` past it. False when the
// source or the layout does not fit the format's 32-bit positions.
template <class Entry>
bool place_entry(Entry& entry, const source_measure& measure, std::uint64_t& position);

// Writes the stored bytes of a placed entry. `kept` holds them when measuring kept them;
// otherwise the source is read again and must still give exactly the placed bytes.
template <class F, class Entry>
bool emit_entry(const Entry& entry, const std::u16string& path, tzn::stg::archive& archive,
                const stored_bytes* kept, source_work& work);

// Builds a package of format F from the names of `list` from its cursor on, writing the index
// at `index_start` (just after the magic) and the stored bytes behind it.
template <class F>
bool build_package(file_list& list, tzn::stg::archive& archive, std::uint32_t index_start);
