// A user of the installed public API that brings names of its own, as an engine does, before
// and after the library's header (own_names.h: a type DWORD, macros TRUE and FALSE, enumerators
// FILE_BEGIN and MAX_PATH, a struct file_list, classes inflater, paged_file, file_finder...).
// With own_names.cpp it must compile with -std=c++17 -Wall -Wextra -Wpedantic -Werror and link
// against the static library and against the shared one.
//
//   api_consumer PACKAGE SOURCE   reads every entry and compares it with the file below SOURCE
//
// Exit status 0 when every entry matched, 1 otherwise (with the reasons on stderr).
#include "own_names.h"

#include <kvpak/kvpak.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static_assert(KVPAK_VERSION_MAJOR >= 0 && KVPAK_VERSION_MINOR >= 0 && KVPAK_VERSION_PATCH >= 0, "version macros");

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: api_consumer PACKAGE SOURCE\n");
    return 2;
  }
  int failures = own_names_check();
  if (failures != 0) std::fprintf(stderr, "api_consumer: the program's own names do not work as defined\n");
  std::error_code ec;
  const kvpak::package pak = kvpak::package::open(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "api_consumer: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  for (const kvpak::entry& e : pak.entries()) {
    std::ifstream in(std::string(argv[2]) + "/" + e.name, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::byte> got = pak.read(e.name);
    kvpak::entry_reader streamed = pak.open_entry(e);
    std::string pieces(got.size() + 1, '\0');
    pieces.resize(streamed.read(pieces.data(), pieces.size()));
    if (!in || std::string(reinterpret_cast<const char*>(got.data()), got.size()) != expected || pieces != expected) {
      std::fprintf(stderr, "api_consumer: %s: entry '%s' differs from its file\n", argv[1], e.name.c_str());
      ++failures;
    }
  }
  std::printf("api_consumer: %s: %zu entries checked\n", argv[1], pak.entries().size());
  return failures == 0 ? 0 : 1;
}
