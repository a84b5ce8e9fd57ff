#include "package/build_package.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "package/entry_table.h"
#include "package/formats.h"
#include "package/zlib_codec.h"
#include "platform/open_to_read.h"
#include "stg/bin_file.h"
#include "stg/stream_size_counter.h"
#include "package/file_list.h"

namespace kvpak::detail {

namespace {

using tzn::stg::bin_file;

// Offsets and sizes are 32-bit: no byte of a package may lie at 2^32 or beyond.
constexpr std::uint64_t last_position = std::numeric_limits<std::uint32_t>::max();

// A source that a format stores as it is and that is larger than this is not held whole: it is
// copied from the file in pieces of this size when its turn to be written comes.
constexpr std::uint64_t stored_piece = std::uint64_t{16} << 20;

// Reads `size` bytes from where an opened source stands with one request into `to`; false
// when the source gives fewer.
bool read_source(bin_file& source, std::uint64_t size, unsigned char* to) {
  DWORD got = 0;
  platform::ReadFile(source.handle(), to, static_cast<DWORD>(size), &got, nullptr);
  return got == size;
}

// The same into the thread's input buffer; null when the source gives fewer.
const unsigned char* read_source(bin_file& source, std::uint64_t size, source_work& work) {
  unsigned char* to = work.input.room(size);
  return read_source(source, size, to) ? to : nullptr;
}

// Compresses `n` bytes into `out` with the thread's zlib state; false when zlib fails.
bool compress(source_work& work, const unsigned char* bytes, std::size_t n, stored_bytes& out) {
  const std::int64_t length = work.zlib.compress(bytes, n, out.room(compressor::bound(n)));
  if (length < 0) return false;
  out.size = static_cast<std::size_t>(length);
  return true;
}

}  // namespace

namespace {

// The measure of `size` source bytes at `bytes`, read whole; the stored form is made in `room`
// when `keep`, in the thread's output buffer otherwise.
template <class F>
void measure_read(source_measure& m, const unsigned char* bytes, std::uint64_t size, bool keep, source_work& work,
                  stored_bytes& room, const stored_supply& supply) {
  // A kept stream is made straight in the buffer that the writer takes it from.
  stored_bytes& stream = keep ? room : work.output;
  const bool supplied = supply && supply({bytes, size}, stream);
  if (!supplied && !compress(work, bytes, size, stream)) {
    m.failed = true;
  } else {
    m.stored_size = stream.size;
    if (keep) m.stored = std::move(room);
  }
}

}  // namespace

template <class F>
source_measure measure_source(const std::u16string& path, bool keep, source_work& work, stored_bytes room,
                              const stored_supply& supply) {
  source_measure m;
  std::uint64_t size = 0;
  bin_file source(platform::open_to_read(path.c_str(), size));
  if (!source) return m;
  m.opened = true;
  m.stored_size = size;
  if (size == 0 || size > last_position) return m;  // placing refuses a source of 4 GiB or more
  if constexpr (F::compressed) {
    const unsigned char* bytes = read_source(source, size, work);
    if (!bytes) {
      // A short read keeps the length the file claims; writing then notices the difference.
      m.stored_size = static_cast<std::uint64_t>(source.size());
      return m;
    }
    measure_read<F>(m, bytes, size, keep, work, room, supply);
  } else if (keep && size <= stored_piece) {
    if (read_source(source, size, room.room(size))) {
      room.size = size;
      // What is supplied is written, as it is for the compressed formats.
      if (supply && supply({room.data.get(), size}, work.output)) std::swap(room, work.output);
      m.stored_size = room.size;
      m.stored = std::move(room);
    }
  }
  work.trim();
  return m;
}

template <class F>
source_measure measure_memory(std::span<const unsigned char> bytes, source_work& work, stored_bytes room) {
  source_measure m;
  m.opened = true;
  m.stored_size = bytes.size();
  if (bytes.size() > last_position) return m;  // placing refuses it
  if (bytes.empty()) {
    // Kept, though empty: there is no file to open again when its turn to be written comes.
    room.room(1);
    room.size = 0;
    m.stored = std::move(room);
    return m;
  }
  if constexpr (F::compressed) {
    measure_read<F>(m, bytes.data(), bytes.size(), true, work, room, {});
  } else {
    std::copy(bytes.begin(), bytes.end(), room.room(bytes.size()));
    room.size = bytes.size();
    m.stored = std::move(room);
  }
  work.trim();
  return m;
}

template <class Entry>
bool place_entry(Entry& entry, const source_measure& measure, std::uint64_t& position) {
  if (!measure.opened) return true;  // stays at offset 0, size 0
  if (measure.failed || measure.stored_size > last_position) return false;
  if (position + measure.stored_size > last_position) return false;
  entry.offset = static_cast<std::uint32_t>(position);
  entry.size = static_cast<std::uint32_t>(measure.stored_size);
  position += measure.stored_size;
  return true;
}

template <class F, class Entry>
bool emit_entry(const Entry& entry, const std::u16string& path, tzn::stg::archive& archive,
                const stored_bytes* kept, source_work& work) {
  // An entry with no stored bytes is passed over; only the uncompressed format without hashes
  // checks that its source is still there and still empty.
  if (entry.size == 0 && !std::is_same_v<F, pak0>) return true;
  if (kept) {
    if (kept->size != entry.size) return false;
    // The archive only writes: it takes a pointer that may be written through only when loading.
    archive.transfer(const_cast<unsigned char*>(kept->bytes()), entry.size);
    return true;
  }
  std::uint64_t size = 0;
  bin_file source(platform::open_to_read(path.c_str(), size));
  if (!source) return false;
  if constexpr (F::compressed) {
    if (size == 0 || size > last_position) return false;
  } else {
    if (size != entry.size) return false;
    if (size == 0) return true;
  }
  if constexpr (F::compressed) {
    const unsigned char* bytes = read_source(source, size, work);
    // The source changed since it was placed if its stream no longer has the placed length;
    // writing it would move every later entry away from where the index says it is.
    if (!bytes || !compress(work, bytes, size, work.output) || work.output.size != entry.size) return false;
    archive.transfer(work.output.data.get(), entry.size);
  } else {
    unsigned char* piece = work.input.room(std::min(size, stored_piece));
    for (std::uint64_t done = 0; done < size;) {
      const std::uint64_t n = std::min(size - done, stored_piece);
      if (!read_source(source, n, piece)) return false;
      archive.transfer(piece, static_cast<std::uint32_t>(n));
      done += n;
    }
  }
  work.trim();
  return true;
}

template <class F>
bool build_package(file_list& list, tzn::stg::archive& archive, std::uint32_t index_start) {
  using entry = typename F::entry;
  if (archive.is_loading()) return false;

  entry_table<entry> table;
  fill_table(table, list);
  source_work work;

  tzn::stg::stream_size_counter counter;
  table.serialize(counter);
  std::uint64_t position = std::uint64_t{index_start} + counter.byte_count;
  if (position > last_position) return false;

  for (entry& e : table.entries())
    if (!place_entry(e, measure_source<F>(list.root + e.name, false, work), position)) return false;
  if (!readers_accept(table.entries())) return false;

  table.serialize(archive);
  for (const entry& e : table.entries())
    if (!emit_entry<F>(e, list.root + e.name, archive, nullptr, work)) return false;
  return true;
}

#define KVPAK_INSTANTIATE(F)                                                                         \
  template source_measure measure_source<F>(const std::u16string&, bool, source_work&, stored_bytes, \
                                            const stored_supply&);                                   \
  template source_measure measure_memory<F>(std::span<const unsigned char>, source_work&, stored_bytes); \
  template bool emit_entry<F, F::entry>(const F::entry&, const std::u16string&, tzn::stg::archive&, \
                                        const stored_bytes*, source_work&);                         \
  template bool build_package<F>(file_list&, tzn::stg::archive&, std::uint32_t);
KVPAK_INSTANTIATE(pak0)
KVPAK_INSTANTIATE(pak1)
KVPAK_INSTANTIATE(pak2)
#undef KVPAK_INSTANTIATE
template bool place_entry<plain_entry>(plain_entry&, const source_measure&, std::uint64_t&);
template bool place_entry<hashed_entry>(hashed_entry&, const source_measure&, std::uint64_t&);

}  // namespace kvpak::detail
