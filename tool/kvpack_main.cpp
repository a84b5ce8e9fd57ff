#include "tool/kvpack_main.h"

#include <string>

#include "package/kvpak.h"
#include "stg/replacement_file.h"
#include "tool/make_parent_dirs.h"
#include "package/same_file.h"

namespace {

// The package must not hold itself: the output (the package it replaces) and the file being
// written are left out when they lie in the folder, however they are reached.
void leave_out(file_list& list, const std::u16string& path) {
  const auto found = kvpak::detail::positions_of_file(list, path);
  for (auto i = found.rbegin(); i != found.rend(); ++i)
    list.names.erase(list.names.begin() + static_cast<std::ptrdiff_t>(*i));
}

}  // namespace

int kvpack_main(int argc, const char16_t* const* argv) {
  if (argc < 2) return -1;
  // An empty source names no folder: refuse it before the output is created.
  if (argv[1][0] == 0) return -1;
  try {
    const std::u16string source(argv[1]);
    const std::u16string output = argc >= 3 ? std::u16string(argv[2]) : source + u".dat";

    // The package is written beside the output under a temporary name and renamed over it only
    // when complete: a failed run leaves an existing output as it was, and a link at the output
    // is replaced rather than written through.
    tzn::stg::replacement_file out;
    if (!out.create(output)) {
      // The first attempt may fail only for want of the folders on the way.
      make_parent_dirs(output.c_str());
      out.create(output);
    }

    const format_magic magic("kv pak2");
    file_list list(source);
    if (out.file()) {
      leave_out(list, output);
      leave_out(list, out.temporary_path());
    }
    // The same bytes as the format's own builder, made on every processor and written as
    // they are made.
    if (!kvpak::detail::build(magic, list, out.file())) return -1;
    return out.finish() && out.put_in_place() ? 0 : -1;
  } catch (...) {
    return -1;
  }
}
