#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The files below a folder, as names relative to it: folder levels joined by backslashes, no
// leading separator, depth-first in the order the file system reports them.
struct file_list {
  // Lists `root`. A folder that cannot be listed contributes no names.
  explicit file_list(std::u16string root);

  std::vector<std::u16string> names;
  std::u16string root;       // ends in a separator: the full path of a file is root + name
  std::uint32_t cursor = 0;  // the first name not yet consumed by a builder
};

// Appends the files below `folder` (a full path ending in a separator) to `list`, each named
// `prefix` followed by its path below the folder.
void scan_folder(file_list& list, const std::u16string& folder, const std::u16string& prefix);
