#include "cli/clashes.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>

#include "cli/in_order.h"

namespace cli {
namespace {

bool is_separator(char16_t u) { return u == u'\\' || u == u'/'; }

// Entries joined into groups that must be worked one after another.
class groups {
 public:
  explicit groups(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::uint32_t{0}); }
  std::size_t find(std::size_t i) {
    while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
    return i;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a), b = find(b);
    if (a != b) parent_[std::max(a, b)] = static_cast<std::uint32_t>(std::min(a, b));
  }

 private:
  std::vector<std::uint32_t> parent_;  // a package holds fewer than 2^32 entries
};

constexpr std::uint32_t no_file = 0xFFFFFFFFu;

// A unit as the comparisons see it: ASCII letters in lower case, '\' for '/'.
char16_t folded_unit(char16_t u) {
  if (u >= u'A' && u <= u'Z') return static_cast<char16_t>(u | 0x20);
  return u == u'/' ? u'\\' : u;
}

std::u16string folded(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& u : out) u = folded_unit(u);
  return out;
}

bool folded_equal(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (folded_unit(a[k]) != folded_unit(b[k])) return false;
  return true;
}

struct folded_equal_to {
  bool operator()(std::u16string_view a, std::u16string_view b) const { return folded_equal(a, b); }
};

// A hash of a name as the comparisons see it, under a secret drawn once per run: names come
// from the package, which must not be able to choose names that all meet in one slot.
class folded_hash {
 public:
  folded_hash() : multiplier_(secret() | 1), start_(secret()) {}
  std::size_t operator()(std::u16string_view name) const {
    std::uint64_t h = start_, word = 0;
    for (std::size_t k = 0; k < name.size(); ++k) {
      word = (word << 16) | folded_unit(name[k]);
      if ((k & 3) == 3) h = mix(h ^ word), word = 0;
    }
    return static_cast<std::size_t>(mix(mix(h ^ word ^ (std::uint64_t{name.size()} << 48))));
  }

 private:
  static std::uint64_t secret() {
    try {
      static std::random_device device;
      return (std::uint64_t{device()} << 32) | device();
    } catch (...) {
      // No random source: the time still keeps a package from choosing its names in advance.
      return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u;
    }
  }
  __extension__ typedef unsigned __int128 u128;
  std::uint64_t mix(std::uint64_t x) const {
    const u128 p = static_cast<u128>(x) * multiplier_;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
  }
  std::uint64_t multiplier_, start_;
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
  const folded_hash hash;

  // The first entry writing each file, filed under its name as the comparisons see it, and the
  // folders holding a component that may stand for some of its siblings.
  std::size_t writers = 0;
  for (std::size_t i = 0; i < n; ++i) writers += writes[i];
  std::vector<std::uint32_t> files(std::max<std::size_t>(8, std::bit_ceil(2 * writers)), no_file);
  const std::size_t mask = files.size() - 1;
  // The slot of the file at `path`: where it is filed, or the free slot where it would be.
  const auto slot_of = [&](std::u16string_view path) {
    std::size_t s = hash(path) & mask;
    while (files[s] != no_file && !folded_equal(names[files[s]], path)) s = (s + 1) & mask;
    return s;
  };
  std::unordered_map<std::u16string_view, wildness, folded_hash, folded_equal_to> wild_folders(0, hash);
  for (std::size_t i = 0; i < n; ++i) {
    if (!writes[i]) continue;
    if (const std::size_t s = slot_of(names[i]); files[s] == no_file) files[s] = static_cast<std::uint32_t>(i);
    each_level(names[i], [&](std::u16string_view parent, std::u16string_view component, std::u16string_view) {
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
    each_level(names[i], [&](std::u16string_view parent, std::u16string_view component, std::u16string_view path) {
      // A file standing at this path, as this entry's folder or as its own file.
      if (const std::size_t s = slot_of(path); files[s] != no_file) g.join(i, files[s]);
      if (wild_folders.empty()) return;
      const auto wild = wild_folders.find(parent);
      if (wild == wild_folders.end()) return;
      std::u16string group = folded(parent);
      if (wild->second == wildness::same_skeleton) group += u'\0' + skeleton(component);
      auto [it, fresh] = first_below.emplace(std::move(group), i);
      if (!fresh) g.join(i, it->second);
    });
  }

  std::vector<std::size_t> then(n, no_item);
  std::vector<std::uint32_t> last(n, no_file);  // per group: its latest entry so far
  for (std::size_t i = 0; i < n; ++i) {
    if (!writes[i]) continue;
    const std::size_t root = g.find(i);
    if (last[root] != no_file) then[last[root]] = i;
    last[root] = static_cast<std::uint32_t>(i);
  }
  return then;
}

}  // namespace cli
