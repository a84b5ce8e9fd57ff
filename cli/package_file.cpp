/*
 * Opens a package and restores its entries, turning the library's errors into causes a user can
 * read. Opening reports its own failure; reading an entry throws entry_failure inside, which
 * stream_entry() catches and returns as text. Both ways of reading, whole and in pieces, first ask
 * whether a reader can get the entry at all. The sizes of many entries come from one library pass,
 * with streaming as the fallback for those it leaves open.
 */
#include "cli/package_file.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "cli/os.h"
#include "cli/report.h"
#include "cli/text.h"

namespace cli {
namespace {

// Why entry `i` could not be read, from the library's error.
std::string cause_of(const package_file& file, const std::system_error& e) {
  if (e.code() == kvpak::errc::too_large) return "cannot be restored: it restores to more than 4 GiB - 1 bytes";
  if (e.code() == kvpak::errc::io_error) return std::string("cannot be read: ") + e.what();
  if (e.code() == std::errc::not_enough_memory) return "cannot be read: out of memory";
  return file.package.compressed() ? "cannot be restored: its stored bytes are damaged"
                                   : "cannot be read: its bytes lie outside the file";
}

}  // namespace

std::optional<package_file> open_package_file(std::string_view path) {
  package_file file;
  file.input = package_input::open(path);
  if (!file.input) return std::nullopt;
  file.shown = file.input->shown();
  const std::u16string& wide = file.input->path();
  std::error_code ec;
  try {
    file.package = kvpak::package::open(os::path_of(wide), ec);
  } catch (const std::bad_alloc&) {
    // A damaged index can ask for more than there is; the library lets that pass up to us.
    ec = kvpak::errc::refused;
  }
  if (ec) {
    std::string cause = "cannot be opened for reading";
    if (ec == kvpak::errc::not_a_package) cause = "is not a package (unknown format magic)";
    if (ec == kvpak::errc::refused || ec == std::errc::not_enough_memory)
      cause = "is a damaged package (its index does not fit the file); 'kvpak verify' tells more";
    // The text still being the default means that no case above matched, so the system is asked
    // for its reason; a damaged or foreign file keeps its own wording.
    if (cause == "cannot be opened for reading") {
      if (const std::string why = os::why_unreadable(wide); !why.empty()) cause += ": " + why;
    }
    error(file.shown, cause);
    return std::nullopt;
  }
  file.index = kvpak::package_index(file.package);
  return file;
}

// Only a reference to `file` is kept, for wording later failures, so the package_file must outlive
// this object.
entry_pieces::entry_pieces(const package_file& file, std::size_t i) : file_(file) {
  if (auto why = file.unreadable(i)) throw entry_failure{"cannot be read: " + *why};
  try {
    reader_ = file.package.open_entry(file.entries().copy(i));
  } catch (const kvpak::error& e) {
    throw entry_failure{cause_of(file_, e)};
  }
}

std::size_t entry_pieces::read(unsigned char* buffer, std::size_t size) {
  try {
    return reader_.read(buffer, size);
  } catch (const kvpak::error& e) {
    throw entry_failure{cause_of(file_, e)};
  } catch (const std::bad_alloc&) {
    throw entry_failure{"cannot be read: out of memory"};
  }
}

std::optional<std::vector<std::byte>> whole_entry(const package_file& file, std::size_t i, std::uint64_t at_most) {
  if (auto why = file.unreadable(i)) throw entry_failure{"cannot be read: " + *why};
  try {
    // An entry that restores to more than `at_most` bytes gives an empty optional, not an error;
    // an empty entry gives an empty vector, which still counts as read.
    return file.package.read_whole(file.entries().copy(i), static_cast<std::size_t>(at_most));
  } catch (const kvpak::error& failure) {
    throw entry_failure{cause_of(file, failure)};
  } catch (const std::bad_alloc&) {
    throw entry_failure{"cannot be read: out of memory"};
  }
}

std::optional<std::string> stream_entry(const package_file& file, std::size_t i, const piece_taker& take) {
  std::optional<std::vector<std::byte>> whole;
  try {
    if (file.sizes_learnt) whole = whole_entry(file, i, whole_read_most);
  } catch (const entry_failure& failure) {
    return failure.cause;
  }
  // Reached without content when sizes are not learnt or the entry is too large to restore whole;
  // both go on to the piecewise read below.
  if (whole) {
    const std::vector<std::byte>& content = *whole;
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    for (std::size_t done = 0; done < content.size();) {
      const std::size_t n = std::min(content.size() - done, piece_size);
      // A stop asked for by `take` ends in the same empty result as reading to the end, so a
      // caller that needs to tell them apart must remember that it stopped.
      if (!take(data + done, n)) break;
      done += n;
    }
    return std::nullopt;
  }
  try {
    entry_pieces pieces(file, i);
    const auto piece = borrow_piece();
    while (const std::size_t n = pieces.read(piece->bytes.get(), piece_size))
      if (!take(piece->bytes.get(), n)) break;
  } catch (const entry_failure& failure) {
    return failure.cause;
  }
  return std::nullopt;
}

std::vector<std::optional<std::uint64_t>> restored_sizes(const package_file& file, const std::vector<std::size_t>& which) {
  // Whether a reader gets each entry by its name is learnt meanwhile: the pass leaves the
  // processors little to do for a while when it ends, and that learning is mostly one thread's.
  std::vector<char> readable(which.size(), 0);
  // The catch has to be inside the lambda: an exception that leaves a thread's function ends the
  // program. Entries not reached keep their 0 and count as not readable.
  const auto learn_readable = [&] {
    try {
      for (std::size_t k = 0; k < which.size(); ++k) readable[k] = !file.unreadable(which[k]);
    } catch (const std::bad_alloc&) {
      // The rest are read a piece at a time below, which says what stands in the way.
    }
  };
  std::thread learning;
  try {
    learning = std::thread(learn_readable);
  } catch (const std::system_error&) {
    learn_readable();  // no thread to be had: one after the other
  }
  const auto& sizes = [&]() -> const std::vector<std::optional<std::uint64_t>>& {
    try {
      return file.package.restored_sizes();
    } catch (...) {
      // The thread must be joined before the error goes on: it writes to locals of this function,
      // and destroying a joinable std::thread calls std::terminate.
      if (learning.joinable()) learning.join();
      throw;
    }
  }();
  // Nothing may look at `readable` before this join, as the thread writes it without a lock. After
  // the fallback on this thread there is nothing to join.
  if (learning.joinable()) learning.join();

  std::vector<std::optional<std::uint64_t>> found(which.size());
  for (std::size_t k = 0; k < which.size(); ++k) {
    // `readable` and `found` go by place in `which`, `sizes` by place in the index: for which =
    // {7, 2}, found[0] comes from sizes[7] and found[1] from sizes[2].
    const std::size_t i = which[k];
    if (readable[k] && sizes[i]) {
      found[k] = sizes[i];
      continue;
    }
    // It cannot be read: the streamed read says why.
    std::uint64_t total = 0;
    // The read can also succeed, for instance when memory ran out while learning what is readable;
    // the bytes counted are then the size. Returning true throughout makes the count cover the
    // whole entry.
    const auto failure = stream_entry(file, i, [&](const unsigned char*, std::size_t n) {
      total += n;
      return true;
    });
    if (failure)
      error(file.shown + ": entry '" + display(file.entries().exact_name(i)) + "'", *failure);
    else
      found[k] = total;
  }
  return found;
}

}  // namespace cli
