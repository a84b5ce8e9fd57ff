// read_package PACKAGE [ENTRY]
//
// Reading a package: opens it, lists its entries with their stored sizes, and then copies one
// entry (ENTRY, or the first) to standard output twice over: read whole into memory, and
// streamed through a small buffer, as a program reads an entry too large to hold at once.
// Entry names take '/' or '\' between folders and letters in either ASCII case.
#include <kvpak/kvpak.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_package PACKAGE [ENTRY]\n");
    return 2;
  }
  // Every call that can fail has a form that throws kvpak::error and one that takes an
  // std::error_code; this program uses the first for the package and the second for the entry.
  try {
    const kvpak::package pak = kvpak::package::open(argv[1]);
    std::printf("%zu entries, %s\n", pak.entries().size(), pak.compressed() ? "compressed" : "stored");
    for (const kvpak::entry& e : pak.entries()) std::printf("%10u  %s\n", e.stored_size, e.name.c_str());
    if (pak.entries().empty()) return 0;

    const std::string name = argc > 2 ? argv[2] : pak.entries().front().name;
    std::error_code ec;
    const std::vector<std::byte> whole = pak.read(name, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), ec.message().c_str());
      return 1;
    }
    std::printf("%s (%zu bytes):\n", name.c_str(), whole.size());
    std::fwrite(whole.data(), 1, whole.size(), stdout);

    // Streamed: memory stays bounded however large the entry restores.
    kvpak::entry_reader reader = pak.open_entry(name);
    char buffer[4096];
    std::size_t streamed = 0;
    for (std::size_t got; (got = reader.read(buffer, sizeof buffer)) > 0;) streamed += got;
    std::printf("\nstreamed: %zu bytes\n", streamed);
    return streamed == whole.size() ? 0 : 1;
  } catch (const kvpak::error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
