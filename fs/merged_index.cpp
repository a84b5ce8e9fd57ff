#include "fs/merged_index.h"

#include <algorithm>
#include <unordered_map>

namespace kvpak::fs {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool folded_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(fold(x)) < static_cast<unsigned char>(fold(y));
  });
}

void append_key(std::string& key, std::string_view component) {
  if (!key.empty()) key += '/';
  for (char c : component) key += fold(c);
}

// Writes the key of `path` to `out`, which has room for path.size() chars (a key is never longer
// than its path), and returns its length; nothing when a component is "." or "..". One pass:
// each component is copied folded as it comes, with a '/' before all but the first.
std::optional<std::size_t> write_key(std::string_view path, char* out) {
  std::size_t length = 0;
  std::size_t begin = 0;  // where the component being copied begins in `out`
  bool copying = false;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const char c = i < path.size() ? path[i] : '/';
    if (c == '/' || c == '\\') {
      if (copying && out[begin] == '.' && (length - begin == 1 || (length - begin == 2 && out[begin + 1] == '.')))
        return std::nullopt;
      copying = false;
      continue;
    }
    if (!copying) {
      if (length) out[length++] = '/';
      begin = length;
      copying = true;
    }
    out[length++] = fold(c);
  }
  return length;
}

// The value that `map` holds under the key of `path`, or null. The key is made on the stack for
// paths of usual length: a lookup allocates nothing.
template <class Value>
const Value* find_key(const frozen_map<Value>& map, std::string_view path) {
  char small[256];
  std::string large;
  char* out = small;
  if (path.size() > sizeof small) {
    large.resize(path.size());
    out = large.data();
  }
  const auto length = write_key(path, out);
  if (!length) return nullptr;
  return map.find(std::string_view(out, *length));
}

}  // namespace

std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
  std::vector<std::string_view> components;
  while (!path.empty()) {
    const auto cut = path.find_first_of("/\\");
    const std::string_view c = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    if (c.empty()) continue;
    if (c == "." || c == "..") return std::nullopt;
    components.push_back(c);
  }
  return components;
}

merged_index::merged_index(std::vector<mounted> mounts) : mounts_(std::move(mounts)) {
  std::unordered_map<std::string, node> nodes;
  nodes.emplace("", node{true, 0, 0, ""});
  if (!mounts_.empty()) nodes[""].slot = static_cast<std::uint32_t>(mounts_.size() - 1);

  // The latest mount claims first; a path once claimed stays with its claimer.
  std::vector<std::string> prefixes;  // keys of a file's folders, reused
  for (std::size_t s = mounts_.size(); s-- > 0;) {
    const mounted& m = mounts_[s];
    const auto slot = static_cast<std::uint32_t>(s);
    // Claims the folders of a path; false when one of them is a file already (the path is hidden).
    auto claim_folders = [&](const std::vector<std::string_view>& components, std::size_t count) {
      prefixes.clear();
      std::string key;
      for (std::size_t k = 0; k < count; ++k) {
        append_key(key, components[k]);
        if (const auto it = nodes.find(key); it != nodes.end() && !it->second.folder) return false;
        prefixes.push_back(key);
      }
      for (std::size_t k = 0; k < count; ++k)
        nodes.try_emplace(prefixes[k], node{true, slot, 0, std::string(components[k])});
      return true;
    };

    std::vector<std::string_view> point(m.point.begin(), m.point.end());
    if (!claim_folders(point, point.size())) continue;
    const auto& names = m.content->names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto below = split_path(names[i]);
      if (!below || below->empty()) continue;
      std::vector<std::string_view> components = point;
      components.insert(components.end(), below->begin(), below->end());
      if (!claim_folders(components, components.size() - 1)) continue;
      std::string key = prefixes.empty() ? std::string() : prefixes.back();
      append_key(key, components.back());
      auto [it, fresh] = nodes.try_emplace(std::move(key), node{false, slot, i, std::string(components.back())});
      if (!fresh && !it->second.folder && it->second.slot == slot) {
        const std::size_t kept = m.content->preferred(it->second.file, i);
        if (kept == i) it->second = node{false, slot, i, std::string(components.back())};
      }
    }
  }

  std::unordered_map<std::string, std::vector<folder_item>> listings;
  for (const auto& [key, n] : nodes) {
    if (n.folder) listings.try_emplace(key);
    if (key.empty()) continue;
    const auto cut = key.rfind('/');
    listings[cut == std::string::npos ? std::string() : key.substr(0, cut)].push_back({n.name, n.folder});
  }
  for (auto& [key, items] : listings)
    std::sort(items.begin(), items.end(), [](const folder_item& a, const folder_item& b) {
      return folded_less(a.name, b.name);
    });
  nodes_ = frozen_map<node>(std::move(nodes));
  listings_ = frozen_map<std::vector<folder_item>>(std::move(listings));
}

const node* merged_index::find(std::string_view path) const { return find_key(nodes_, path); }

const std::vector<folder_item>* merged_index::list(std::string_view folder) const { return find_key(listings_, folder); }

}  // namespace kvpak::fs
