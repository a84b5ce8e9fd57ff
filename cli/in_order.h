// Working through a package's entries on several threads, telling the results in index order.
//
// extract and verify must write the same files and say the same things, in the same order,
// with one thread or many. So the work on the entries runs in any order, but what is said
// about entry i is said only after everything about the entries before it: `publish` runs for
// every item, in index order, one at a time, on whichever thread completes the run of finished
// items. So output appears while the work goes on.
//
// Items whose work must not overlap or change order (two entries that would make or meet the
// same file) form a chain, which one thread works through in index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace cli {

// The default of every --jobs option: one thread per core, 1 to 256.
unsigned default_jobs();

inline constexpr std::size_t no_item = SIZE_MAX;

struct in_order_work {
  std::size_t count = 0;  // items 0 .. count - 1
  // Empty, or one element per item: the item worked right after this one on the same thread,
  // greater than this one, or no_item. An item named here is worked only in its chain.
  std::vector<std::size_t> then;
  std::function<void(unsigned thread, std::size_t item)> work;
  std::function<void(std::size_t item)> publish;  // may be empty: the items are only worked
};

// Works every item on at most `threads` threads (fewer when there are fewer chains), the
// calling thread among them, and publishes them all. An exception from `work` or `publish`
// stops the handing out of work and is thrown again here once every thread has ended.
void run_in_order(const in_order_work& w, unsigned threads);

}  // namespace cli
