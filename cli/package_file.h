// A package opened for reading by a command: the library's package, shared by every thread
// that works on it, with what the commands say about entries that readers cannot get by name.
// Entries are read by their position in the index, never looked up by name again, and their
// contents are restored piece by piece, so memory stays bounded whatever an entry restores to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kvpak/inspect.h>
#include <kvpak/kvpak.h>

#include "cli/index_checks.h"
#include "cli/package_input.h"
#include "cli/pieces.h"

namespace cli {

struct package_file {
  std::shared_ptr<package_input> input;  // keeps a copy of standard input while it is read
  std::string shown;  // the path as given, for messages
  kvpak::package package;
  kvpak::package_index index;  // the same index, for what readers do with it

  // Whether the restored sizes are learnt (learn_sizes): then entries of up to whole_read_most
  // bytes are restored whole, with one call each, instead of a piece at a time.
  bool sizes_learnt = false;

  const kvpak::entry_list& entries() const { return package.entries(); }
  // Why a reader cannot get entry `i` (index_checks.h), asked when it matters: a command that
  // reads one entry of millions judges that one alone.
  std::optional<std::string> unreadable(std::size_t i) const { return unreadable_reason(index, i); }
  // Learns every entry's restored size on every core (the library's restored_sizes): worth it
  // for a command that reads many entries.
  void learn_sizes() {
    package.restored_sizes();
    sizes_learnt = true;
  }
};

// The largest entry restored whole once sizes are learnt; larger ones come a piece at a time.
inline constexpr std::uint64_t whole_read_most = std::uint64_t{16} << 20;

// Opens the package at `path` (an argument; "-" for standard input). On failure reports the
// cause, naming the file, and returns nothing.
std::optional<package_file> open_package_file(std::string_view path);

// Hands the restored content of entry `i` to `take` a piece at a time (a piece is at most
// piece_size bytes; an empty entry gives none). Once sizes are learnt, an entry of up to
// whole_read_most bytes is restored whole first. `take` returns false to stop. Reports nothing:
// on failure to read, the cause in words that complete "<package>: entry '<name>': ...".
using piece_taker = std::function<bool(const unsigned char* data, std::size_t size)>;
std::optional<std::string> stream_entry(const package_file& file, std::size_t i, const piece_taker& take);

// The same as an object that hands out pieces on request, for writers that pull: read() gives
// up to `size` bytes, 0 at the end, and throws entry_failure on a failure to read.
struct entry_failure {
  std::string cause;  // as stream_entry() words it
};

// Entry `i` restored whole with one call when it restores to at most `at_most` bytes; nothing
// otherwise, for stream_entry() to read a piece at a time. Throws entry_failure. Any thread may
// call it for any entry.
std::optional<std::vector<std::byte>> whole_entry(const package_file& file, std::size_t i, std::uint64_t at_most);
class entry_pieces {
 public:
  entry_pieces(const package_file& file, std::size_t i);
  std::size_t read(unsigned char* buffer, std::size_t size);

 private:
  const package_file& file_;
  kvpak::entry_reader reader_;
};

// The restored sizes of entries `which` (positions in the index), in the same order: each from
// the library's restored sizes, learnt for every entry at once on every core, while another
// thread learns which of them readers can get by name. For an entry whose size cannot be had,
// reports the cause, naming the package and the entry, and gives nothing.
std::vector<std::optional<std::uint64_t>> restored_sizes(const package_file& file, const std::vector<std::size_t>& which);

}  // namespace cli
