// kvpack SOURCE [OUTPUT]: packs every file below SOURCE into one package (format pak2).
//
// It prints nothing. Exit status 0 when the package was written, -1 when no source folder was
// given, the build failed or anything went wrong on the way; arguments after the second are
// ignored.
#include <string>
#include <vector>

#include "package/kvpak.h"
#include "tool/make_parent_dirs.h"

#ifndef _WIN32
#include "platform/utf16.h"
#endif

using tzn::stg::bin_file;

int wmain(int argc, platform_wchar** argv) {
  if (argc < 2) return -1;
  const std::u16string source(reinterpret_cast<const char16_t*>(argv[1]));
  // An empty source names no folder: refuse it before the output is created.
  if (source.empty()) return -1;
  try {
    const std::u16string output =
        argc >= 3 ? std::u16string(reinterpret_cast<const char16_t*>(argv[2])) : source + u".dat";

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

#ifndef _WIN32
// Arguments arrive as bytes; they become UTF-16 by the same mapping as every name, so that any
// folder name, valid UTF-8 or not, reaches the file system unchanged.
int main(int argc, char** argv) {
  std::vector<std::u16string> text;
  text.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) text.push_back(platform::utf16_from_bytes(argv[i]));
  std::vector<char16_t*> args;
  for (auto& t : text) args.push_back(t.data());
  args.push_back(nullptr);
  return wmain(argc, args.data());
}
#endif
