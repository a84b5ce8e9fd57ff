/*
 * Supplies a small fixed file tree, writes such a tree to disk and packs a folder with the factory
 * found for a magic text. The three chain: what sample_tree returns goes to write_tree, whose root
 * can then be the source of build_package_file. A missing factory or an output that cannot be
 * created throws, while the outcome of the build itself is the return value.
 */
#include "support/sample_packages.h"

#include <fstream>
#include <stdexcept>

#include "package/kvpak.h"
#include "platform/utf16.h"

namespace fs = std::filesystem;

namespace test {

namespace {

std::u16string u16(const fs::path& path) {
#ifdef _WIN32
  return path.u16string();
#else
  return platform::utf16_from_bytes(path.native());
#endif
}

}  // namespace

std::vector<sample_file> sample_tree() {
  std::string noise(300, '\0');
  unsigned state = 12345;  // a fixed sequence, so every run builds the same packages
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the byte is taken from bits
    // 16 to 23.
    c = static_cast<char>(state >> 16);
  }
  return {
      {"a.txt", "abc"},
      {"Docs/Readme.TXT", "A package holds many files under their relative names.\n"},
      {"empty", ""},
      {"bin/noise.bin", noise},
      {"bin/zeros", std::string(2000, '\0')},
      {"x/y/z.dat", "deep"},
      {"d\xC3\xA9j\xC3\xA0.txt", "not ascii"},
  };
}

void write_tree(const fs::path& root, const std::vector<sample_file>& files) {
  for (const auto& f : files) {
    // A char8_t string makes the path read the name as UTF-8 on Windows too.
    const std::u8string utf8(f.name.begin(), f.name.end());
    const fs::path full = root / fs::path(utf8);
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + full.string());
  }
}

bool build_package_file(const char* magic_text, const fs::path& source, const fs::path& out) {
  pak_factory* factory = find_factory(format_magic(magic_text));
  if (!factory) throw std::logic_error(std::string("no factory for ") + magic_text);
  file_list list(u16(source));
  tzn::stg::bin_file file(u16(out).c_str(), tzn::stg::open_create);
  if (!file) throw std::runtime_error("cannot create " + out.string());
  // The writer is handed the address of file, which is declared first and so outlives it.
  tzn::stg::archive_writer<tzn::stg::bin_file> writer(&file);
  return factory->build(list, writer, 0);
}

}  // namespace test
