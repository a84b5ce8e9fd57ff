#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The listing's types keep the unqualified names the calling-order interface gives them, but
// live in the library's namespace: a program's own `file_list` (a likely name) must not meet
// the library's inline members at link time, where one silently replaces the other.
namespace kvpak::detail {

// Which hidden names a listing takes (on POSIX: names beginning with '.'; on Windows: those and
// names with the hidden attribute).
enum class hidden_names {
  // As kvpack lists: hidden files are left out, hidden folders are walked, and a run of names
  // beginning with '.' at the start of a folder's listing is passed over (where the file
  // system reports "." and ".."), so `.git/` is walked only when a name such as `-dash.txt`
  // sorts before it.
  as_kvpack,
  skip,  // no hidden file, and nothing below a hidden folder
  keep,  // every file, hidden or not
};

// The files below a folder, as names relative to it: folder levels joined by backslashes, no
// leading separator, depth-first in the order the file system reports them.
struct file_list {
  // Lists `root`, its folders on up to `threads` threads (0: one per processor this process may
  // use); the names come in the same order whatever the count. A folder that cannot be listed
  // contributes no names.
  explicit file_list(std::u16string root, hidden_names hidden = hidden_names::as_kvpack, unsigned threads = 0);
  // No names and no root: a list that its maker fills.
  file_list() = default;

  // A folder below the root that could not be listed, and the system's reason: its files are
  // missing from `names`, which a caller may have to say.
  struct unlisted_folder {
    std::u16string name;  // relative, as the names of files are
    std::uint32_t error;  // as GetLastError gave it
  };

  std::vector<std::u16string> names;
  std::u16string root;       // ends in a separator: the full path of a file is root + name
  std::uint32_t cursor = 0;  // the first name not yet consumed by a builder
  std::vector<unlisted_folder> unlisted;  // in the order of the walk
};

// Appends the files below `folder` (a full path ending in a separator) to `list`, each named
// `prefix` followed by its path below the folder. With `folders`, also appends there every
// folder walked, named the same way and ending in a backslash (`prefix` itself first): a file
// added to, removed from or renamed in one of them changes that folder.
void scan_folder(file_list& list, const std::u16string& folder, const std::u16string& prefix,
                 hidden_names hidden = hidden_names::as_kvpack, unsigned threads = 0,
                 std::vector<std::u16string>* folders = nullptr);

}  // namespace kvpak::detail

using kvpak::detail::file_list;
using kvpak::detail::hidden_names;
