// Depfiles: what a package was made from, in the Makefile syntax that Make, Ninja and CMake
// read, so that a build re-packs only when something the package holds or could hold changed.
//
//   assets.dat: assets assets/a\ b.png assets/sub assets/sub/c$$d.txt
//   assets:
//   assets/a\ b.png:
//   ...
//
// Every path also gets a rule of its own without prerequisites or commands (as `gcc -MP`
// writes them), so that Make takes a path that has gone away for a change, not an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// `path` as Make and Ninja read it back: a space or '#' preceded by a backslash (and the
// backslashes before a space doubled), '$' doubled, ':' preceded by a backslash. Nothing when
// no depfile can name it: neither reader takes a newline, a carriage return or a tab in a
// path, and they disagree on a backslash at its end or before '#', ':' or '$'.
std::optional<std::string> depfile_path(std::string_view path);

// The depfile saying that `targets` are made from `prerequisites` (paths as the build names
// them), or nothing after putting the first path no depfile can name into `unnamable`.
std::optional<std::string> depfile_text(const std::vector<std::string>& targets,
                                        const std::vector<std::string>& prerequisites, std::string& unnamable);

// Writes `text` to `path` through a temporary file beside it, renamed over it once complete:
// a build never reads half a depfile. Nothing on success, else why not.
std::optional<std::string> write_depfile(const std::u16string& path, const std::string& text);

}  // namespace cli
