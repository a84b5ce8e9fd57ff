#include "cli/clashes.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>

#include "cli/in_order.h"

namespace cli {
namespace {

bool is_separator(char16_t u) { return u == u'\\' || u == u'/'; }

// Entries joined into groups that must be worked one after another.
class groups {
 public:
  explicit groups(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }
  std::size_t find(std::size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a), b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> parent_;
};

// How a component could stand for another one beyond ASCII case.
enum class wildness { none, same_skeleton, any };

wildness wildness_of(std::u16string_view component) {
  // Some file systems drop a dot or a space at the end of a name.
  if (!component.empty() && (component.back() == u'.' || component.back() == u' ')) return wildness::any;
  wildness w = wildness::none;
  for (char16_t u : component) {
    if (u == u'~') return wildness::any;
    if (u >= 0x80) w = wildness::same_skeleton;
  }
  return w;
}

// The characters of a component that no case folding or canonical decomposition makes,
// removes or changes: ASCII digits, '.', '-', '_' and space.
std::u16string skeleton(std::u16string_view component) {
  std::u16string s;
  for (char16_t u : component)
    if ((u >= u'0' && u <= u'9') || u == u'.' || u == u'-' || u == u'_' || u == u' ') s += u;
  return s;
}

// Calls f(parent, component, path) for each component of `name`, where `parent` and `path`
// are the prefixes of `name` before and through it.
template <class F>
void each_level(std::u16string_view name, F f) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !is_separator(name[i])) continue;
    f(name.substr(0, start == 0 ? 0 : start - 1), name.substr(start, i - start), name.substr(0, i));
    start = i + 1;
  }
}

}  // namespace

std::vector<std::size_t> clash_chains(const std::vector<std::u16string_view>& names, const std::vector<bool>& writes) {
  const std::size_t n = names.size();
  // Names as the comparisons see them: ASCII letters in lower case, '\' for '/'.
  std::vector<std::u16string> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!writes[i]) continue;
    keys[i] = names[i];
    for (auto& u : keys[i]) {
      if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u | 0x20);
      if (u == u'/') u = u'\\';
    }
  }

  // The first entry writing each file, and the folders holding a component that may stand
  // for some of its siblings.
  std::unordered_map<std::u16string_view, std::size_t> files;
  std::unordered_map<std::u16string_view, wildness> wild_folders;
  for (std::size_t i = 0; i < n; ++i) {
    if (!writes[i]) continue;
    files.emplace(keys[i], i);
    each_level(keys[i], [&](std::u16string_view parent, std::u16string_view component, std::u16string_view) {
      const wildness w = wildness_of(component);
      if (w == wildness::none) return;
      auto [it, fresh] = wild_folders.emplace(parent, w);
      if (!fresh && w == wildness::any) it->second = w;
    });
  }

  groups g(n);
  std::unordered_map<std::u16string, std::size_t> first_below;  // per folder (and skeleton)
  for (std::size_t i = 0; i < n; ++i) {
    if (!writes[i]) continue;
    each_level(keys[i], [&](std::u16string_view parent, std::u16string_view component, std::u16string_view path) {
      // A file standing at this path, as this entry's folder or as its own file.
      if (auto it = files.find(path); it != files.end()) g.join(i, it->second);
      const auto wild = wild_folders.find(parent);
      if (wild == wild_folders.end()) return;
      std::u16string group(parent);
      if (wild->second == wildness::same_skeleton) group += u'\0' + skeleton(component);
      auto [it, fresh] = first_below.emplace(std::move(group), i);
      if (!fresh) g.join(i, it->second);
    });
  }

  std::vector<std::size_t> then(n, no_item);
  std::vector<std::size_t> last(n, no_item);  // per group: its latest entry so far
  for (std::size_t i = 0; i < n; ++i) {
    if (!writes[i]) continue;
    const std::size_t root = g.find(i);
    if (last[root] != no_item) then[last[root]] = i;
    last[root] = i;
  }
  return then;
}

}  // namespace cli
