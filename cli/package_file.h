// A package opened for reading: the library's opened package, which serves the entries'
// contents, together with the raw index (raw_index.h), which gives offsets, stored hashes and
// names in full. The library opens it first, so what a command shows is what readers accept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/package_input.h"
#include "cli/raw_index.h"
#include "package/kvpak.h"

namespace cli {

struct package_file {
  std::shared_ptr<package_input> input;  // keeps a copy of standard input while it is read
  std::string shown;  // the path as given, for messages
  std::u16string path;
  kvpak::package_ptr package;
  raw_index index;
  // For each entry, why a reader cannot get it by its name (raw_index.h); nothing when it can.
  std::vector<std::optional<std::string>> unreadable;
};

// Opens the package at `path` (an argument; "-" for standard input). On failure reports the
// cause, naming the file, and returns nothing.
std::optional<package_file> open_package_file(std::string_view path);

// Reads entry `i` by its name into `content` (emptied first). On failure reports the cause,
// naming the package and the entry, and returns false.
bool read_entry(package_file& file, std::size_t i, std::vector<unsigned char>& content);

// The same read through `package`, the file's own or one from open_again(), reporting nothing:
// on failure, the cause in words that complete "<package>: entry '<name>': ...".
std::optional<std::string> read_entry_failure(const package_file& file, IKvFilePackage& package, std::size_t i,
                                              std::vector<unsigned char>& content);

// Opens the package once more, for a thread of its own (an opened package serves one thread
// at a time). Null when it cannot be opened now.
kvpak::package_ptr open_again(const package_file& file);

// Reads the entry named `name` (as a reader asks for it) into `content`. False when there is no
// such entry or it cannot be read.
bool read_by_name(package_file& file, const std::u16string& name, std::vector<unsigned char>& content);

}  // namespace cli
