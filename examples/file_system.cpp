// file_system BASE PATCH FOLDER PATH
//
// One tree over several packages and a folder, as a game reads its data: a base package, a
// patch mounted above it (its files win), and a folder of loose files above both (an artist's
// work in progress). Prints where PATH comes from, its content, and what the top of the tree
// holds.
#include <kvpak/kvpak.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: file_system BASE PATCH FOLDER PATH\n");
    return 2;
  }
  try {
    kvpak::file_system fs;
    fs.mount(argv[1]);
    fs.mount(argv[2]);
    fs.mount(argv[3]);  // a folder: mounted like a package

    const auto status = fs.stat(argv[4]);
    if (!status) {
      std::fprintf(stderr, "%s: not in the tree\n", argv[4]);
      return 1;
    }
    const auto bytes = fs.read(argv[4]);
    std::printf("%s from %s:\n", argv[4], status->source.c_str());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::printf("\n");
    for (const kvpak::folder_item& item : fs.list("")) std::printf("%s%s\n", item.name.c_str(), item.folder ? "/" : "");
    return 0;
  } catch (const kvpak::error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
