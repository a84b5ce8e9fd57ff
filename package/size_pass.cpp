#include "package/size_pass.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "kvpak/error.h"
#include "package/restore.h"
#include "package/side_by_side.h"
#include "platform/processors.h"

namespace kvpak::detail {
namespace {

// Entries whose stored bytes follow one another, as builders lay them out, are read together
// in runs of up to run_bytes and run_entries: millions of small entries cost a few thousand
// reads, not one each. An entry of large_entry bytes or more is a piece of work alone.
constexpr std::uint32_t run_bytes = std::uint32_t{1} << 19;
constexpr std::uint32_t run_entries = 1024;
constexpr std::uint32_t large_entry = run_bytes / 2;

// Entries [first, end), read with one read.
struct piece_of_work {
  std::uint32_t first, end;
};

}  // namespace

void learn_restored_sizes(const source& from, const stored_index& index, std::uint64_t data_end,
                          std::vector<std::optional<std::uint64_t>>& sizes) {
  const std::size_t n = index.size();
  const auto holds = [&](std::size_t i) {
    return index.offset(i) >= index.data_offset() && std::uint64_t{index.offset(i)} + index.stored_size(i) <= data_end;
  };
  // The work is handed out a piece at a time to whichever thread asks next, the largest
  // entries first and then the runs: so every thread has work until the end, and none is left
  // alone with a large entry when the rest are done.
  std::vector<piece_of_work> work;
  std::size_t large = 0;
  for (std::size_t i = 0; i < n;) {
    if (!holds(i) || index.stored_size(i) == 0) {
      if (holds(i)) sizes[i] = 0;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (index.stored_size(i) < large_entry) {
      std::uint64_t run_end = std::uint64_t{index.offset(i)} + index.stored_size(i);
      while (j < n && j - i < run_entries && index.offset(j) == run_end && index.stored_size(j) > 0 &&
             index.stored_size(j) < large_entry && holds(j) && run_end + index.stored_size(j) - index.offset(i) <= run_bytes)
        run_end += index.stored_size(j++);
    } else {
      ++large;
    }
    work.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
    i = j;
  }
  std::stable_partition(work.begin(), work.end(),
                        [&](const piece_of_work& w) { return index.stored_size(w.first) >= large_entry; });
  std::sort(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(large),
            [&](const piece_of_work& a, const piece_of_work& b) { return index.stored_size(a.first) > index.stored_size(b.first); });

  std::atomic<std::size_t> next{0};
  const auto count = [&] {
    const scratch_loan scratch;
    const auto count_one = [&](std::size_t i, const unsigned char* stored) {
      try {
        sizes[i] = count_restored(*scratch, stored, index.stored_size(i));
      } catch (const error&) {
      } catch (const std::bad_alloc&) {
      }
    };
    for (std::size_t w; (w = next.fetch_add(1, std::memory_order_relaxed)) < work.size();) {
      const std::size_t first = work[w].first, end = work[w].end;
      const std::uint32_t offset = index.offset(first);
      const std::size_t size = index.offset(end - 1) + std::size_t{index.stored_size(end - 1)} - offset;
      const unsigned char* run = nullptr;
      try {
        unsigned char* room = scratch->stored_room(size);
        if (from.read_at(offset, room, size) == size) run = room;
      } catch (const error&) {
      } catch (const std::bad_alloc&) {
      }
      if (run) {
        for (std::size_t i = first; i < end; ++i) count_one(i, run + (index.offset(i) - offset));
        continue;
      }
      // Each alone, to learn which can be read.
      for (std::size_t i = first; i < end; ++i) {
        try {
          unsigned char* stored = scratch->stored_room(index.stored_size(i));
          if (from.read_at(index.offset(i), stored, index.stored_size(i)) == index.stored_size(i)) count_one(i, stored);
        } catch (const error&) {
        } catch (const std::bad_alloc&) {
        }
      }
    }
  };
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(platform::usable_processors(), work.size()));
  side_by_side(std::max(threads, 1u), [&](unsigned) { count(); });
}

}  // namespace kvpak::detail
