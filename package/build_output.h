// The package a build writes: made under a temporary name beside the output and renamed over
// it only once complete, so that a failure, a cancel or an exception leaves the output as it
// was. Shared by build_folder() and package_writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvpak/build.h"
#include "kvpak/inspect.h"
#include "package/file_list.h"
#include "package/format_magic.h"
#include "package/parallel_build.h"
#include "package/reuse.h"
#include "stg/replacement_file.h"

namespace kvpak::detail {

// The package that options.reuse names, its index being read on a thread of its own from now
// on; null when there is none. A build that can start this before its last preparations hands
// it to run_build(), so that the build's first entries need not wait for that index.
std::unique_ptr<reuse_source> start_reuse(const build_options& options);

// A path in words for messages: UTF-8, '/' between folders.
std::string path_words(const std::filesystem::path& path);

// Builds the package of `list` (every name an entry: no two equal ignoring case) through
// `build_into`, which runs the parallel builder with the settings it is given, with the sources
// `sources` (build_settings::sources; empty: the root followed by each name). `report` holds the
// entries' names and sources' sizes in index order; it is returned with what was written, and
// `old` (the package reused from: start_reuse(options), started here when null) is closed.
// `two_passes`: the build places every entry before it writes any (into a sink that cannot
// seek). Throws kvpak::error.
build_report run_build(file_list& list, std::vector<build_settings::entry_source> sources,
                       const build_options& options, build_report report,
                       const std::function<bool(const build_settings&)>& build_into, const std::string& shown,
                       bool two_passes = false, std::unique_ptr<reuse_source> old = nullptr);

class build_output {
 public:
  // Creates the temporary file beside `output`, making the folders on the way. Throws
  // kvpak::error: errc::invalid_argument when `output` is a folder, errc::io_error when the
  // file cannot be made.
  build_output(const std::filesystem::path& output, kvpak::format format);

  const std::u16string& path() const { return path_; }
  const std::u16string& temporary_path() const { return file_.temporary_path(); }
  std::filesystem::path temporary_file() const;

  // Builds the package of `list` (every name an entry: no two equal ignoring case) with the
  // sources `sources` (build_settings::sources; empty: the root followed by each name) and
  // puts it in place. `report` holds the entries' names and sources' sizes in index order; it
  // is returned with what was written; `old` as for run_build(). Throws kvpak::error; the
  // output is then untouched.
  build_report write(file_list& list, std::vector<build_settings::entry_source> sources, const build_options& options,
                     build_report report, std::unique_ptr<reuse_source> old = nullptr);

 private:
  tzn::stg::replacement_file file_;
  std::u16string path_;
  std::string shown_;
  kvpak::format format_;
};

}  // namespace kvpak::detail
