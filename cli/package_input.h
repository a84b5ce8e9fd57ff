// A package named on the command line: a path, or "-" for standard input.
//
// Packages are read by path, at any offset and by several threads at once, so standard input
// has to be a file. When it is one (a file redirected to it) it is opened again where it lies;
// otherwise (a pipe) its bytes are first copied to a temporary file, which goes away with this
// object or when the process is interrupted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace cli {

class package_input {
 public:
  // Null after reporting why the package cannot be had (a folder, standard input a terminal,
  // or not copied in full).
  static std::shared_ptr<package_input> open(std::string_view arg);
  ~package_input();
  package_input(const package_input&) = delete;
  package_input& operator=(const package_input&) = delete;

  // The path to open the package by, and its name in messages ("standard input" for "-").
  const std::u16string& path() const { return path_; }
  const std::string& shown() const { return shown_; }

 private:
  package_input(std::u16string path, std::string shown, bool temporary);
  std::u16string path_;
  std::string shown_;
  bool temporary_;
};

}  // namespace cli
