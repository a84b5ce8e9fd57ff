// The merged index of a file_system: every path of every mount, resolved once when the mounts
// change, so that a lookup is one hash lookup and a listing is ready sorted.
//
// A tree of nodes, each naming its folder and spelling its own name in place, in the text of
// the mount that serves it: no path is ever written out whole, and a mount of millions of
// entries costs a few words per entry over the names the mount holds anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/mount.h"
#include "platform/page_block.h"

namespace kvpak::fs {

// A path's components, or nothing when one of them is "." or "..". Empty components (from
// leading, trailing or doubled separators) are dropped; '/' and '\' both separate.
std::optional<std::vector<std::string_view>> split_path(std::string_view path);

struct mounted {
  mount_id id = 0;
  std::shared_ptr<const mount> content;
  std::vector<std::string> point;  // the mount point's components
  std::string source;              // for stat()
};

// A file or folder of the tree, in a few words: millions of them are made for large packages.
struct node {
  const char* text = nullptr;  // its name as the serving mount spells it, in that mount's text
  std::uint32_t length = 0;    // of the name
  std::uint32_t parent = 0;    // the folder that holds it (the top holds itself)
  std::uint32_t slot = 0;      // in merged_index::mounts: the mount that serves it
  // A file: its position in that mount. A folder: where its items begin in the index's list.
  std::uint32_t at = 0;
  std::uint32_t count = 0;  // a folder's items
  bool folder = false;

  std::string_view name() const { return {text, length}; }
};

class merged_index {
 public:
  // Resolves `mounts`, the first lowest: for every path the latest mount holding it wins, and a
  // file hides whatever earlier mounts hold below its name.
  explicit merged_index(std::vector<mounted> mounts);
  // Nodes name text inside the mounts this index holds: it stays where it is made.
  merged_index(const merged_index&) = delete;
  merged_index& operator=(const merged_index&) = delete;

  const std::vector<mounted>& mounts() const { return mounts_; }
  const node* find(std::string_view path) const;
  // A folder's items (node numbers) in name order.
  std::span<const std::uint32_t> items(const node& folder) const {
    return {items_.data() + folder.at, folder.count};
  }
  const node& at(std::uint32_t number) const { return nodes_[number]; }

 private:
  struct slot {
    std::uint32_t hash = 0;
    std::uint32_t number = free;  // of the node, or free
  };
  static constexpr std::uint32_t free = UINT32_MAX;

  // The node named `name` in the folder `parent`, whose key hashes to `hash`; nothing if none.
  std::optional<std::uint32_t> child(std::uint32_t hash, std::uint32_t parent, std::string_view name) const;
  // Adds a node, filed under `hash`; its number.
  std::uint32_t add(std::uint32_t hash, const node& n);
  // Whether node `number` has the key `key` (a path's components folded, joined by '/').
  bool has_key(std::uint32_t number, std::string_view key) const;
  // Sorts every folder's items into one list, each folder's run in name order.
  void list_items();

  std::vector<mounted> mounts_;
  // Millions of each for a large package: in huge pages where the system has them.
  std::vector<node, platform::page_allocator<node>> nodes_;  // node 0 is the top folder
  std::vector<slot, platform::page_allocator<slot>> slots_;  // by the hash of the node's key
  // Every folder's items, one run after another.
  std::vector<std::uint32_t, platform::page_allocator<std::uint32_t>> items_;
};

}  // namespace kvpak::fs
