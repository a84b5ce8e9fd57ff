#include "cli/pack_split.h"

namespace cli {

std::uint64_t stored_bound(std::uint64_t size, bool compressed) {
  // zlib's compressBound(), worked out in 64 bits.
  return compressed ? size + (size >> 12) + (size >> 14) + (size >> 25) + 13 : size;
}

split_plan plan_split(const std::vector<split_file>& files, bool hashed, bool compressed, std::uint64_t limit) {
  constexpr std::uint64_t empty_package = 32 + 4;  // magic and entry count
  split_plan plan;
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint64_t cost = (hashed ? 16 : 12) + 2 * std::uint64_t{files[i].name_units} +
                               stored_bound(files[i].size, compressed);
    if (empty_package + cost > limit) {
      plan.too_big = i;
      return plan;
    }
    if (plan.starts.empty() || used + cost > limit) {
      plan.starts.push_back(i);
      used = empty_package;
    }
    used += cost;
  }
  if (plan.starts.empty()) plan.starts.push_back(0);  // an empty tree still makes one package
  return plan;
}

}  // namespace cli
