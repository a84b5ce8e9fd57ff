#include "tool/kvpack_main.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <kvpak/version.h>

#include "package/kvpak.h"
#include "package/same_file.h"
#include "stg/replacement_file.h"
#include "tool/left_out.h"
#include "tool/make_parent_dirs.h"

namespace {

// The package must not hold itself: the output (the package it replaces) and the file being
// written are left out when they lie in the folder, however they are reached.
void leave_out(file_list& list, const std::u16string& path) {
  const auto found = kvpak::detail::positions_of_file(list, path);
  for (auto i = found.rbegin(); i != found.rend(); ++i)
    list.names.erase(list.names.begin() + static_cast<std::ptrdiff_t>(*i));
}

constexpr const char usage[] =
    "usage: kvpack SOURCE [OUTPUT]\n"
    "\n"
    "Packs every file below the folder SOURCE into the package OUTPUT, format pak2 (default:\n"
    "SOURCE with \".dat\" appended). Missing folders on the way to OUTPUT are created; arguments\n"
    "after the second are ignored. Exit status 0 when the package was written, else -1 (255 on\n"
    "POSIX). On a terminal it names the files it left out; otherwise it prints nothing.\n"
    "\n"
    "  kvpack assets                  writes assets.dat\n"
    "  kvpack assets out/game.dat     writes out/game.dat, creating out\n"
    "\n"
    "kvpack --version prints the version. For progress, warnings, other formats and patterns,\n"
    "and to list, extract or check packages: kvpak (man kvpak).\n";

}  // namespace

int kvpack_main(int argc, const char16_t* const* argv, std::FILE* warnings) {
  if (argc < 2) return -1;
  // No one means a folder named --help: these two print and pack nothing.
  const std::u16string_view first(argv[1]);
  if (first == u"--help" || first == u"-h") return std::fputs(usage, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : -1;
  if (first == u"--version")
    return std::printf("kvpack %s\n", KVPAK_VERSION_STRING) > 0 && std::fflush(stdout) == 0 ? 0 : -1;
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
    left_out_files left_out;
    kvpak::detail::build_settings options;
    if (warnings) options.on_entry = [&left_out](const kvpak::detail::build_event& e) { left_out.written(e); };
    if (!kvpak::detail::build(magic, list, out.file(), options)) return -1;
    if (!out.finish() || !out.put_in_place()) return -1;
    if (warnings) left_out.tell(list, warnings);
    return 0;
  } catch (...) {
    return -1;
  }
}
