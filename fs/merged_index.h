// The merged index of a file_system: every path of every mount, resolved once when the mounts
// change, so that a lookup is one hash lookup and a listing is ready sorted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/frozen_map.h"
#include "fs/mount.h"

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

struct node {
  bool folder = false;
  std::uint32_t slot = 0;  // in merged_index::mounts: the mount that serves it
  std::size_t file = 0;    // the file's position in that mount
  std::string name;        // the last component as the serving mount spells it
};

class merged_index {
 public:
  // Resolves `mounts`, the first lowest: for every path the latest mount holding it wins, and a
  // file hides whatever earlier mounts hold below its name.
  explicit merged_index(std::vector<mounted> mounts);

  const std::vector<mounted>& mounts() const { return mounts_; }
  const node* find(std::string_view path) const;
  // The folder's items in name order; null for a path that is no folder.
  const std::vector<folder_item>* list(std::string_view folder) const;

 private:
  std::vector<mounted> mounts_;
  // By key: a path's components with ASCII letters in lower case, joined by '/'; "" is the top
  // folder.
  frozen_map<node> nodes_;
  frozen_map<std::vector<folder_item>> listings_;
};

}  // namespace kvpak::fs
