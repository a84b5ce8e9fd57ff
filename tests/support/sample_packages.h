// Real packages of every format, built by the library's own builders from a small tree, for
// tests that damage, fuzz or share packages. Nothing binary is kept in the source tree: the
// packages are made afresh wherever they are needed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test {

// The three format magic texts, in format order.
inline constexpr const char* format_texts[] = {"kv pak0", "kv pak1", "kv pak2"};

struct sample_file {
  std::string name;   // relative, '/' between folders
  std::string bytes;
};

// A small tree that touches what a reader must handle: nested folders, an empty file, a name
// that is not ASCII, text, incompressible bytes and a long run of one byte.
std::vector<sample_file> sample_tree();

// Writes `files` below `root`, creating the folders on the way.
void write_tree(const std::filesystem::path& root, const std::vector<sample_file>& files);

// Builds a package of the format named by `magic_text` from the folder `source` into the file
// `out` through the format's factory. Returns what build returned.
bool build_package_file(const char* magic_text, const std::filesystem::path& source,
                        const std::filesystem::path& out);

}  // namespace test
