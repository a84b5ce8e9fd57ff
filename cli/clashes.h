// Which entries of a package could meet at one path when they are extracted.
//
// Two entries meet when one's file stands where the other needs a folder or a file of its own:
// "a" and "a\b", or "a" and "A" where the file system ignores case. Extracted in index order,
// the earlier one wins and the later one is refused; extracted at the same time, either could
// win. So entries that could meet are worked by one thread in index order, and everything else
// may run in parallel.
//
// What "the same path" means is the file system's business: ASCII case always counts (readers
// ignore it), and some file systems also fold other letters, normalize accents ("é" as one
// character or two), drop a dot at the end, or give names short aliases ("LONGNA~1.TXT"). That
// cannot be known exactly here, so the test errs on the safe side: a component with a character
// beyond ASCII may meet any sibling with the same digits and punctuation, and one with '~' or
// ending in a dot or a space may meet any sibling.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace cli {

// For the entries with `writes[i]` set, the chains of in_order.h: then[i] is the next entry
// after i that could meet i or an entry chained before it; no_item at a chain's end and for
// entries that write nothing.
std::vector<std::size_t> clash_chains(const std::vector<std::u16string_view>& names, const std::vector<bool>& writes);

}  // namespace cli
