// Which names of a folder listing are a given file, however either is spelt: through a link, in
// other letter case, by another path to the same folder. The tools leave their own output out of
// what they pack with it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "package/file_list.h"

namespace kvpak::detail {

// The positions in `list.names` of the names that open to the same file as `path`. Only the
// names whose last part equals that of `path` (ignoring ASCII case) are opened to be compared,
// so a listing of any size costs a few opens. Empty when `path` names no file that can be opened.
std::vector<std::size_t> positions_of_file(const file_list& list, const std::u16string& path);

}  // namespace kvpak::detail
