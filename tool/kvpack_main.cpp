#include "tool/kvpack_main.h"

#include <string>

#include "package/kvpak.h"
#include "tool/make_parent_dirs.h"

using tzn::stg::bin_file;

int kvpack_main(int argc, const char16_t* const* argv) {
  if (argc < 2) return -1;
  // An empty source names no folder: refuse it before the output is created.
  if (argv[1][0] == 0) return -1;
  try {
    const std::u16string source(argv[1]);
    const std::u16string output = argc >= 3 ? std::u16string(argv[2]) : source + u".dat";

    bin_file out(output.c_str(), tzn::stg::open_create);
    if (!out) {
      // The first attempt may fail only for want of the folders on the way.
      make_parent_dirs(output.c_str());
      out = bin_file(output.c_str(), tzn::stg::open_create);
    }

    const format_magic magic("kv pak2");
    file_list list(source);
    tzn::stg::archive_writer<bin_file> writer(&out);
    // The same bytes as the format's own builder, made on every core.
    return kvpak::build(magic, list, writer, 0) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}
