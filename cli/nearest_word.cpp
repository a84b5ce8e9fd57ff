/*
 * Suggests a candidate in two stages: a unique prefix match wins outright, whatever its length,
 * and otherwise every candidate is measured by edit distance.
 */
#include "cli/nearest_word.h"

#include <algorithm>

namespace cli {
namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      // A swap costs one edit: for "ab" and "ba", d[2][2] drops from 2 to d[0][0] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest_word(const std::string& word, const std::vector<std::string>& candidates) {
  std::vector<std::string> extending;
  for (const auto& c : candidates)
    if (!word.empty() && c.compare(0, word.size(), word) == 0) extending.push_back(c);
  if (extending.size() == 1) return extending.front();
  std::optional<std::string> best;
  // With the strict comparison below, 3 admits distances 0 to 2 and keeps the earlier of equals.
  std::size_t best_distance = 3;
  for (const auto& c : candidates) {
    const std::size_t d = edit_distance(word, c);
    if (d < best_distance) best = c, best_distance = d;
  }
  return best;
}

}  // namespace cli
