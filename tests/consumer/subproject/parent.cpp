// parent PACKAGE NAME: prints the entry NAME of the package, read through the public API.
#include <kvpak/kvpak.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: parent PACKAGE NAME\n");
    return 2;
  }
  try {
    const std::vector<std::byte> bytes = kvpak::package::open(argv[1]).read(argv[2]);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  } catch (const kvpak::error& e) {
    std::fprintf(stderr, "parent: %s\n", e.what());
    return 1;
  }
}
