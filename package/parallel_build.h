#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "package/format_magic.h"
#include "package/stored_bytes.h"
#include "stg/archive.h"
#include "stg/bin_file.h"

namespace kvpak::detail {
struct file_list;
}
using kvpak::detail::file_list;

namespace kvpak::detail {

// What the writing step reports for each entry, in index order.
struct build_event {
  const char16_t* name;
  std::uint32_t stored_size;
  bool opened;  // false: the source could not be opened and is kept as an empty entry
};

struct build_settings {
  unsigned jobs = 0;  // threads; 0 means one per processor this process may use
  // Stored bytes kept between the passes; when streaming, a quarter of it for the bytes waiting
  // for their turn.
  std::size_t memory_budget = std::size_t{256} << 20;
  unsigned window = 0;  // streaming: entries made ahead of the one being written; 0: 8,192
  // Streaming: the bytes of entries smaller than half of this are gathered into writes of up to
  // this many bytes; 0: every entry's bytes are written as they come.
  std::size_t write_buffer = std::size_t{1} << 20;
  // pak2: 0 makes every stream exactly as compress2 at zlib's default level (kvpack's bytes);
  // 1 (fastest) to 12 (smallest) choose another trade, with libdeflate where the library has
  // it, else zlib's 1 to 9 (a higher level means 9; compressor::highest_level() says which).
  unsigned level = 0;

  // Called for each entry as it is written, in index order and one call at a time, on whichever
  // of the build's threads (the caller's among them) writes it.
  std::function<void(const build_event&)> on_entry;

  // Optional: stored bytes that the caller has already for an entry (an earlier package's entry
  // for the same content). Given the entry's name and its source's bytes, it puts exactly what
  // the format stores for them into `out` and says true; false means "make them from the
  // source". Called on any of the build's threads each time a source is read (a second time
  // for writing when the bytes made while placing did not fit the memory budget); never for an
  // empty source.
  std::function<bool(const std::u16string& name, std::span<const unsigned char> source, stored_bytes& out)>
      known_stored;

  // Where entries' bytes come from when not from the list's root followed by the name: when
  // given, one for each name of the list, which then must hold no two names equal ignoring case.
  struct entry_source {
    std::u16string path;
    bool in_memory = false;
    std::span<const unsigned char> bytes;  // in_memory: the bytes, alive until the build returns
  };
  std::vector<entry_source> sources;
};

// Builds a package like the format's pak_factory::build, with the same bytes, but measures
// the sources on several threads. Stored bytes found while placing are kept for the writing
// step while they fit the memory budget; the rest are made again, also on several threads,
// when their turn to be written comes. False when `format` is not a known magic or the build
// fails as the factory's would.
bool build(const format_magic& format, file_list& list, tzn::stg::archive& archive, std::uint32_t start,
           const build_settings& options = {});

// Builds the same package into `output` from its current position on, with offsets counted from
// the file's start. Where the file can seek, the stored bytes are written while the sources are
// still being compressed, each as soon as it and every entry before it are made, and the index
// last at its place: the index's length depends only on the names. Where it cannot (a pipe),
// this is the build above. A failed streamed build cuts the file back to the end of the magic,
// as the build above leaves it when placing fails. Short writes raise stream_length_error.
bool build(const format_magic& format, file_list& list, tzn::stg::bin_file& output,
           const build_settings& options = {});

}  // namespace kvpak::detail
