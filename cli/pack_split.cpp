#include "cli/pack_split.h"

namespace cli {

split_plan plan_split(const std::vector<split_file>& files, kvpak::format format, std::uint64_t limit) {
  constexpr std::uint64_t empty_package = kvpak::magic_size + kvpak::count_size;
  split_plan plan;
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A file's stored bytes may reach its size when stored, and the most compression can make of it.
    const std::uint64_t stored = kvpak::stores_streams(format) ? kvpak::stream_bound(files[i].size) : files[i].size;
    const std::uint64_t cost = kvpak::record_size(format, files[i].name_units) + stored;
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
