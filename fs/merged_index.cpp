#include "fs/merged_index.h"

#include <algorithm>
#include <stdexcept>

#include "package/entry_table_key.h"

namespace kvpak::fs {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool folded_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(fold(x)) < static_cast<unsigned char>(fold(y));
  });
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

namespace {

// Keys come from packages, which anyone can make: they are hashed as entry tables key names,
// under the process's secret seed, so that no package can choose keys that meet.
detail::key_mixer new_mixer() { return detail::key_mixer(detail::process_table_seed()); }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Whether a name has a place in the tree: a component at least, and none "." or "..".
bool has_place(std::string_view name) {
  bool any = false;
  for (std::size_t begin = 0; begin <= name.size();) {
    std::size_t end = name.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view c = name.substr(begin, end - begin);
    if (c == "." || c == "..") return false;
    any = any || !c.empty();
    begin = end + 1;
  }
  return any;
}

// A node named `name`, in the folder `parent`, served by mount `slot`; `file` its position there.
node made(std::string_view name, std::uint32_t parent, std::size_t slot, std::size_t file, bool folder) {
  if (name.size() > UINT32_MAX || slot > UINT32_MAX || file > UINT32_MAX)
    throw std::length_error("too many files, or too long a name, to mount");
  return node{name.data(), static_cast<std::uint32_t>(name.size()), parent, static_cast<std::uint32_t>(slot),
              static_cast<std::uint32_t>(file), 0, folder};
}

}  // namespace

merged_index::merged_index(std::vector<mounted> mounts) : mounts_(std::move(mounts)) {
  std::size_t expected = 1;
  for (const mounted& m : mounts_) expected += m.content->count() + m.point.size();
  std::size_t slots = 16;
  while (slots < expected + expected / 2) slots *= 2;
  slots_.assign(slots, slot{});
  // Room for the folders too, at a guess: growing would copy every node once more.
  nodes_.reserve(expected + expected / 8);
  add(new_mixer().key(), made({}, 0, mounts_.empty() ? 0 : mounts_.size() - 1, 0, true));

  // The latest mount claims first; a path once claimed stays with its claimer.
  for (std::size_t s = mounts_.size(); s-- > 0;) {
    const mounted& m = mounts_[s];
    const auto slot = static_cast<std::uint32_t>(s);
    // Walks down from `folder` (whose key `mixer` has taken) into its item `name`, made a folder
    // when there is none: its number, or nothing when a file holds the name already.
    auto enter = [&](std::uint32_t& folder, detail::key_mixer& mixer, std::string_view name) {
      if (folder != 0) mixer.add('/');
      for (const char c : name) mixer.add(static_cast<unsigned char>(fold(c)));
      const std::uint32_t hash = mixer.key();
      if (const auto found = child(hash, folder, name)) {
        if (!nodes_[*found].folder) return false;
        folder = *found;
        return true;
      }
      folder = add(hash, made(name, folder, slot, 0, true));
      return true;
    };

    std::uint32_t point = 0;
    detail::key_mixer point_mixer = new_mixer();
    bool hidden = false;
    for (const std::string& component : m.point) hidden = hidden || !enter(point, point_mixer, component);
    if (hidden) continue;
    const std::size_t count = m.content->count();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view name = m.content->name(i);
      if (!has_place(name)) continue;
      std::uint32_t folder = point;
      detail::key_mixer mixer = point_mixer;
      std::size_t begin = 0;
      for (;;) {
        std::size_t end = name.find_first_of("/\\", begin);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view component = name.substr(begin, end - begin);
        const std::size_t next = name.find_first_not_of("/\\", end);
        if (component.empty()) {
          begin = next;
          continue;
        }
        if (next != std::string_view::npos) {  // a folder on the way
          if (!enter(folder, mixer, component)) break;
          begin = next;
          continue;
        }
        if (folder != 0) mixer.add('/');
        for (const char c : component) mixer.add(static_cast<unsigned char>(fold(c)));
        const std::uint32_t hash = mixer.key();
        if (const auto found = child(hash, folder, component)) {
          node& n = nodes_[*found];
          if (!n.folder && n.slot == slot && m.content->preferred(n.at, i) == i) n = made(component, folder, slot, i, false);
        } else {
          add(hash, made(component, folder, slot, i, false));
        }
        break;
      }
    }
  }
  list_items();
}

std::uint32_t merged_index::add(std::uint32_t hash, const node& n) {
  if (nodes_.size() >= UINT32_MAX - 1) throw std::length_error("too many files and folders to mount");
  const auto number = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(n);
  if (nodes_.size() * 4 > slots_.size() * 3) {
    std::vector<slot, platform::page_allocator<slot>> grown(slots_.size() * 2);
    for (const slot& old : slots_) {
      if (old.number == free) continue;
      std::size_t i = old.hash & (grown.size() - 1);
      while (grown[i].number != free) i = (i + 1) & (grown.size() - 1);
      grown[i] = old;
    }
    slots_ = std::move(grown);
  }
  std::size_t i = hash & (slots_.size() - 1);
  while (slots_[i].number != free) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = slot{hash, number};
  return number;
}

std::optional<std::uint32_t> merged_index::child(std::uint32_t hash, std::uint32_t parent, std::string_view name) const {
  for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
    const slot& s = slots_[i];
    if (s.number == free) return std::nullopt;
    if (s.hash != hash || s.number == 0) continue;
    const node& n = nodes_[s.number];
    if (n.parent == parent && equal_folded(n.name(), name)) return s.number;
  }
}

bool merged_index::has_key(std::uint32_t number, std::string_view key) const {
  // From the key's end: each node's name, then a '/', then its folder's, up to the top.
  std::size_t end = key.size();
  for (; number != 0; number = nodes_[number].parent) {
    const std::string_view name = nodes_[number].name();
    if (name.size() > end) return false;
    const std::size_t begin = end - name.size();
    for (std::size_t i = 0; i < name.size(); ++i)
      if (fold(name[i]) != key[begin + i]) return false;
    if (begin == 0) return nodes_[number].parent == 0;
    if (key[begin - 1] != '/') return false;
    end = begin - 1;
  }
  return end == 0;
}

void merged_index::list_items() {
  for (std::size_t i = 1; i < nodes_.size(); ++i) ++nodes_[nodes_[i].parent].count;
  std::uint32_t first = 0;
  for (node& n : nodes_) {
    if (!n.folder) continue;
    n.at = first;
    first += n.count;
    n.count = 0;
  }
  items_.resize(first);
  for (std::uint32_t i = 1; i < nodes_.size(); ++i) {
    node& folder = nodes_[nodes_[i].parent];
    items_[folder.at + folder.count++] = i;
  }
  // Mostly in order already: a package lists a folder's files together, in name order.
  const auto by_name = [this](std::uint32_t a, std::uint32_t b) { return folded_less(nodes_[a].name(), nodes_[b].name()); };
  for (const node& n : nodes_) {
    if (!n.folder) continue;
    const auto begin = items_.begin() + n.at, end = begin + n.count;
    if (!std::is_sorted(begin, end, by_name)) std::sort(begin, end, by_name);
  }
}

const node* merged_index::find(std::string_view path) const {
  // The key is made on the stack for paths of usual length: a lookup allocates nothing.
  char small[256];
  std::string large;
  char* out = small;
  if (path.size() > sizeof small) {
    large.resize(path.size());
    out = large.data();
  }
  const auto length = write_key(path, out);
  if (!length) return nullptr;
  const std::string_view key(out, *length);
  detail::key_mixer mixer = new_mixer();
  for (const char c : key) mixer.add(static_cast<unsigned char>(c));
  const std::uint32_t hash = mixer.key();
  for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
    const slot& s = slots_[i];
    if (s.number == free) return nullptr;
    if (s.hash == hash && has_key(s.number, key)) return &nodes_[s.number];
  }
}

}  // namespace kvpak::fs
