// What a mistyped command or option most likely meant.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cli {

// The one of `candidates` that `word` is the beginning of, when only one is; else the nearest
// within two edits (insertions, deletions, substitutions, swaps of neighbours), the first of
// equally near ones. Nothing when none is near.
std::optional<std::string> nearest_word(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace cli
