#include "fs/merged_index.h"

#include <algorithm>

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

std::string path_key(const std::vector<std::string_view>& components) {
  std::string key;
  for (auto c : components) append_key(key, c);
  return key;
}

std::optional<std::string> path_key(std::string_view path) {
  // The same as path_key(split_path(path)) in one pass: lookups make nothing else.
  std::string key;
  key.reserve(path.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view c = path.substr(start, i - start);
    if (c == "." || c == "..") return std::nullopt;
    if (!c.empty()) append_key(key, c);
    start = i + 1;
  }
  return key;
}

merged_index::merged_index(std::vector<mounted> mounts) : mounts_(std::move(mounts)) {
  nodes_.emplace("", node{true, 0, 0, ""});
  if (!mounts_.empty()) nodes_[""].slot = static_cast<std::uint32_t>(mounts_.size() - 1);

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
        if (const auto it = nodes_.find(key); it != nodes_.end() && !it->second.folder) return false;
        prefixes.push_back(key);
      }
      for (std::size_t k = 0; k < count; ++k)
        nodes_.try_emplace(prefixes[k], node{true, slot, 0, std::string(components[k])});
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
      auto [it, fresh] = nodes_.try_emplace(std::move(key), node{false, slot, i, std::string(components.back())});
      if (!fresh && !it->second.folder && it->second.slot == slot) {
        const std::size_t kept = m.content->preferred(it->second.file, i);
        if (kept == i) it->second = node{false, slot, i, std::string(components.back())};
      }
    }
  }

  for (const auto& [key, n] : nodes_) {
    if (n.folder) listings_.try_emplace(key);
    if (key.empty()) continue;
    const auto cut = key.rfind('/');
    listings_[cut == std::string::npos ? std::string() : key.substr(0, cut)].push_back({n.name, n.folder});
  }
  for (auto& [key, items] : listings_)
    std::sort(items.begin(), items.end(), [](const folder_item& a, const folder_item& b) {
      return folded_less(a.name, b.name);
    });
}

const node* merged_index::find(std::string_view path) const {
  const auto key = path_key(path);
  if (!key) return nullptr;
  const auto it = nodes_.find(*key);
  return it == nodes_.end() ? nullptr : &it->second;
}

const std::vector<folder_item>* merged_index::list(std::string_view folder) const {
  const auto key = path_key(folder);
  if (!key) return nullptr;
  const auto it = listings_.find(*key);
  return it == listings_.end() ? nullptr : &it->second;
}

}  // namespace kvpak::fs
