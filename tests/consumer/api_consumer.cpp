// A user of the installed public API that brings names of its own, as an engine does, before
// and after the library's header: a type DWORD, a macro TRUE, an enumerator FILE_BEGIN, a
// struct file_list, a class inflater with members defined here. It must compile with
// -std=c++17 -Wall -Wextra -Wpedantic -Werror and link against the static library.
//
//   api_consumer PACKAGE SOURCE   reads every entry and compares it with the file below SOURCE
//
// Exit status 0 when every entry matched, 1 otherwise (with the reasons on stderr).
typedef unsigned long DWORD;
#define TRUE 1
enum { FILE_BEGIN };
struct file_list {
  int files;
};
class inflater {
 public:
  inflater();
  ~inflater();
  int level;
};

#include <kvpak/kvpak.h>

typedef unsigned long DWORD;
#define FALSE 0
enum { FILE_END = 2, INVALID_HANDLE_VALUE = -1 };
struct paged_file {
  DWORD pages;
};
class file_finder {
 public:
  ~file_finder();
};

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inflater::inflater() : level(TRUE) {}
inflater::~inflater() { level = FALSE; }
file_finder::~file_finder() = default;

static_assert(KVPAK_VERSION_MAJOR >= 0 && KVPAK_VERSION_MINOR >= 0 && KVPAK_VERSION_PATCH >= 0, "version macros");

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: api_consumer PACKAGE SOURCE\n");
    return 2;
  }
  const inflater mine;
  const file_list list{FILE_BEGIN};
  const paged_file pages{static_cast<DWORD>(FILE_END)};
  int failures = mine.level + list.files + static_cast<int>(pages.pages) - 3;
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
